/*
 * Checks how resource quantities are read, how a parsed catalog becomes module nodes, and the JSON
 * listing built from both. The tests climb from the two text readers to catalogs given as YAML
 * text, and at last to a catalog file on disk that an environment value names. One nested catalog
 * text serves both the conversion and the listing, so a change to it touches both tests. JSON and
 * error messages are compared as exact texts, which pins key order and wording.
 */
#include "commons/engine/commands/available_modules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "commons/base/files.h"
#include "commons/config/config_test_support.h"
#include "commons/engine/catalog/bundle_catalog_loading.h"
#include "tests/support/test_files.h"

namespace installer_commons::engine::commands {
namespace {

using nlohmann::ordered_json;

// A trailing m divides by 1000, so "-250m" gives -0.25: a negative amount is passed on, not
// refused. A lone "m" has no number before it and Gi is no cpu unit, so both give 0.
TEST(AvailableModules, CpuIsReadAsCoresOrMillicores) {
    const std::vector<std::pair<std::string, double>> cases = {
        {"500m", 0.5},  {"2", 2},    {" 1.5 ", 1.5}, {"abc", 0},   {"", 0},  {"2000m", 2},
        {"0.25", 0.25}, {"1e1", 10}, {"+3", 3},      {"1.5Gi", 0}, {"m", 0}, {"-250m", -0.25},
    };
    for (const auto& [text, cores] : cases) EXPECT_DOUBLE_EQ(cpu_cores(text), cores) << text;
    // A number too large for a double becomes infinity, not the 0 of unreadable text.
    EXPECT_TRUE(std::isinf(cpu_cores("1e999")));
    EXPECT_EQ(cpu_cores("1e-999"), 0);
}

TEST(AvailableModules, MemoryAndStorageAreWholeMebibytesOfTheExactValue) {
    // Rounding is downward: 1G is 1000000000 bytes, which is 953.67 mebibytes and so 953, while
    // 100Ki and 0.5Mi fall short of one and give 0.
    const std::vector<std::pair<std::string, std::uint64_t>> cases = {
        {"1Gi", 1024},   {"512Mi", 512}, {"1G", 953},        {"10Gi", 10240}, {"1500Mi", 1500}, {"100Ki", 0},
        {"1.5Gi", 1536}, {"0.5Mi", 0},   {"2.5Ti", 2621440}, {"", 0},         {"lots", 0},      {"1048576", 1},
    };
    for (const auto& [text, mebibytes] : cases) EXPECT_EQ(whole_mebibytes(text), mebibytes) << text;

    // 1500m is one and a half bytes, so it is no whole count. 16Ei is 2 to the power 64, one more
    // than 64 bits can hold.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"-1Gi", "negative"},
        {"1500m", "written in fractions of a byte"},
        {"3u", "written in fractions of a byte"},
        {"16Ei", "beyond 64 bits of bytes"},
        {"1e30", "beyond 64 bits of bytes"},
    };
    for (const auto& [text, reason] : refused) EXPECT_EQ(whole_mebibytes(text).error(), reason) << text;
}

// The first id is written with an upper-case A1, so the expected JSON also shows that ids come out
// in lower case.
constexpr std::string_view nested_catalog = R"(bundles:
  - id: 00000000-0000-0000-0000-0000000000A1
    name: "Base \"core\""
    version: '1.0'
    namespace: base
    description: The base
    system: true
    resources: {cpu: 500m, memory: 1.5Gi, storage: 10Gi}
    children:
      - id: 00000000-0000-0000-0000-0000000000b1
        name: Child
        version: '1'
        namespace: child
        description: c
        dependencies: [00000000-0000-0000-0000-0000000000a1]
        children:
          - id: 00000000-0000-0000-0000-0000000000c1
            name: Grandchild
            version: '1'
            namespace: grand
            description: g
            resources: {cpu: '2', memory: 1G, storage: 100Ki}
  - id: 00000000-0000-0000-0000-0000000000a2
    name: Apps
    version: '2'
    namespace: apps
    description: a
    dependencies: [00000000-0000-0000-0000-0000000000a1]
)";

TEST(AvailableModules, TheCatalogBecomesModuleNodesInItsOrderToAnyDepth) {
    auto catalog = catalog::parse_bundle_catalog(nested_catalog);
    ASSERT_TRUE(catalog.has_value()) << catalog.error().chained_text();
    auto nodes = module_nodes(*catalog);
    ASSERT_TRUE(nodes.has_value()) << nodes.error().chained_text();
    ordered_json all = ordered_json::array();
    for (const auto& node : *nodes) all.push_back(module_json(node));
    // Empty dependencies are left out while empty children stay as [], and a module without
    // resources shows zeros.
    EXPECT_EQ(
        all.dump(),
        R"([{"id":"00000000-0000-0000-0000-0000000000a1","namespace":"base","name":"Base \"core\"","description":"The base",)"
        R"("version":"1.0","system":true,"children":[{"id":"00000000-0000-0000-0000-0000000000b1","namespace":"child",)"
        R"("name":"Child","description":"c","version":"1","system":false,"dependencies":["00000000-0000-0000-0000-0000000000a1"],)"
        R"("children":[{"id":"00000000-0000-0000-0000-0000000000c1","namespace":"grand","name":"Grandchild","description":"g",)"
        R"("version":"1","system":false,"children":[],"resources":{"cpu":2.0,"memory_mb":953,"storage_mb":0}}],)"
        R"("resources":{"cpu":0.0,"memory_mb":0,"storage_mb":0}}],"resources":{"cpu":0.5,"memory_mb":1536,"storage_mb":10240}},)"
        R"({"id":"00000000-0000-0000-0000-0000000000a2","namespace":"apps","name":"Apps","description":"a","version":"2",)"
        R"("system":false,"dependencies":["00000000-0000-0000-0000-0000000000a1"],"children":[],)"
        R"("resources":{"cpu":0.0,"memory_mb":0,"storage_mb":0}}])");

    // JSON cannot write infinity, so the field must be null.
    ModuleNode infinite;
    infinite.resources.cpu = std::numeric_limits<double>::infinity();
    EXPECT_TRUE(module_json(infinite)["resources"]["cpu"].is_null());
}

// The bad quantity sits in a child beside a readable memory value, so the message must name the
// child and its storage, not the parent.
TEST(AvailableModules, AQuantityWithNoWholeBytesFailsNamingTheModule) {
    auto catalog = catalog::parse_bundle_catalog(
        "bundles:\n  - {id: 00000000-0000-0000-0000-0000000000a1, name: Base, version: '1', namespace: b, "
        "description: d, children: [{id: 00000000-0000-0000-0000-0000000000b1, name: Deep, version: '1', namespace: "
        "c, description: c, resources: {cpu: '1', memory: 1Gi, storage: -5Gi}}]}\n");
    ASSERT_TRUE(catalog.has_value()) << catalog.error().chained_text();
    auto nodes = module_nodes(*catalog);
    ASSERT_FALSE(nodes.has_value());
    EXPECT_EQ(
        nodes.error().chained_text(),
        "Module \"Deep\" (00000000-0000-0000-0000-0000000000b1) has a storage quantity \"-5Gi\" that is negative");
}

TEST(AvailableModules, TheListingLoadsTheCatalogAfreshOrGivesTheLoadingError) {
    auto dir = base::TempDir::create("available-modules-").value();
    const auto file = dir.path() / "catalog.yaml";
    // The same environment serves all four calls while the file changes between them, so a catalog
    // kept from an earlier call would fail the later checks.
    const base::Environment environment{{catalog::bundle_environment_variable, file.string()}};

    installer_tests::write_file(file, nested_catalog);
    auto first = available_modules_json_text(environment);
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(ordered_json::parse(*first).size(), 2u);

    installer_tests::write_file(file, "bundles: []\n");
    EXPECT_EQ(available_modules_json_text(environment), "[]");

    installer_tests::write_file(file, "values: {}\n");
    // A missing bundles field is an error, whereas the empty list above is a valid catalog.
    EXPECT_EQ(available_modules_json_text(environment).error(), "missing field `bundles` at line 1 column 1");
    std::filesystem::remove(file);
    EXPECT_EQ(available_modules_json_text(environment).error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace installer_commons::engine::commands
