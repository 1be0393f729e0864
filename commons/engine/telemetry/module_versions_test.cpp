/*
 * Checks the lazy view of module names and versions against a small hand-built lookup, covering
 * order, repeats, unknown ids and empty inputs.
 */
#include "commons/engine/telemetry/module_versions.h"

#include <gtest/gtest.h>

#include <vector>

namespace installer_commons::engine::telemetry {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

base::Uuid module_id(std::uint8_t last) {
    std::array<std::uint8_t, 16> bytes{};
    bytes[15] = last;
    return base::Uuid(bytes);
}

Pairs drain(const std::vector<base::Uuid>& ids, const ModuleLookup& lookup) {
    Pairs out;
    // The view is walked here while both arguments are still alive; the collected pairs own their
    // strings and can outlive them.
    for (auto pair : installed_bundle_versions(ids, lookup)) out.push_back(std::move(pair));
    return out;
}

TEST(SelectedModuleVersions, KnownIdsInListOrderRepeatsKept) {
    catalog::BundleDeployer core;
    core.name = "core";
    core.version = "1.2.0";
    catalog::BundleDeployer mail;
    mail.name = "mail";
    mail.version = "0.9";
    const ModuleLookup lookup{{module_id(1), &core}, {module_id(2), &mail}};
    // Id 9 is not in the lookup and is skipped without leaving a gap, while id 2 appears twice.
    EXPECT_EQ(drain({module_id(2), module_id(9), module_id(1), module_id(2)}, lookup),
              (Pairs{{"mail", "0.9"}, {"core", "1.2.0"}, {"mail", "0.9"}}));
    EXPECT_TRUE(drain({}, lookup).empty());
    EXPECT_TRUE(drain({module_id(1)}, {}).empty());
}

}  // namespace
}  // namespace installer_commons::engine::telemetry
