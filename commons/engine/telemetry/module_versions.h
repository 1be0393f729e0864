#pragma once
// The catalog modules a configuration selects, as telemetry reports them:
// each selected id that the catalog knows, with its name and version.

#include <ranges>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>

#include "commons/base/uuid.h"
#include "commons/engine/catalog/bundle_catalog.h"

namespace installer_commons::engine::telemetry {

// Module id to its catalog entry, built by the caller from a loaded catalog.
using ModuleLookup = std::unordered_map<base::Uuid, const catalog::BundleDeployer*>;

// (name, version) of each id in list order, computed as the caller walks the
// view; ids the lookup lacks are passed over, repeated ids repeat. The view
// refers to `ids` and `lookup`, which must outlive it.
inline auto installed_bundle_versions(std::span<const base::Uuid> ids, const ModuleLookup& lookup) {
    return ids | std::views::filter([&lookup](const base::Uuid& id) { return lookup.contains(id); }) |
           std::views::transform([&lookup](const base::Uuid& id) {
               const catalog::BundleDeployer& module = *lookup.at(id);
               return std::pair<std::string, std::string>(module.name, module.version);
           });
}

}  // namespace installer_commons::engine::telemetry
