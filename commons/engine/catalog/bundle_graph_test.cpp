#include "commons/engine/catalog/bundle_graph.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/catalog_run.h"

namespace installer_commons::engine::catalog {
namespace {

using installer_tests::CatalogRun;

// Modules named by one letter; the letter is also the last byte of the id.
base::Uuid id_of(char name) {
    base::Uuid::Bytes bytes{};
    bytes[15] = static_cast<std::uint8_t>(name);
    return base::Uuid(bytes);
}

BundleDeployer module(char name, std::vector<char> dependencies = {}, std::vector<BundleDeployer> children = {},
                      bool system = false) {
    BundleDeployer entry;
    entry.id = id_of(name);
    entry.name = std::string(1, name);
    entry.system = system;
    for (char dependency : dependencies) entry.dependencies.push_back(id_of(dependency));
    entry.children = std::move(children);
    return entry;
}

BundleDeployer system_module(char name, std::vector<char> dependencies = {}) {
    return module(name, std::move(dependencies), {}, true);
}

std::vector<base::Uuid> ids(std::string_view names) {
    std::vector<base::Uuid> result;
    for (char name : names) result.push_back(id_of(name));
    return result;
}

std::string names(const std::vector<const BundleDeployer*>& entries) {
    std::string text;
    for (const BundleDeployer* entry : entries) text += entry->name;
    return text;
}

std::string order(const std::vector<BundleDeployer>& catalog, std::string_view selected) {
    auto graph = BundleGraph::build(catalog);
    if (!graph) return "cycle " + to_string(graph.error());
    return names(graph->install_order(ids(selected)));
}

TEST(BundleGraph, OrdersSystemModulesFirstThenSelectionAfterWhatItNeeds) {
    // A (system), B needing C, C, D with the child E; E and B selected.
    const std::vector<BundleDeployer> catalog = {system_module('A'), module('B', {'C'}), module('C'),
                                                 module('D', {}, {module('E')})};
    auto graph = BundleGraph::build(catalog);
    ASSERT_TRUE(graph);
    EXPECT_EQ(names(graph->entries()), "ABCDE");
    EXPECT_EQ(graph->index_of(id_of('E')), 4u);
    EXPECT_EQ(graph->index_of(id_of('Z')), std::nullopt);
    EXPECT_EQ(graph->parent_of(id_of('E')), id_of('D'));
    EXPECT_EQ(names(graph->install_order(ids("EB"))), "ACBDE");
}

TEST(BundleGraph, InstallOrderCases) {
    struct Case {
        const char* name;
        std::vector<BundleDeployer> catalog;
        const char* selected;
        const char* expected;
    };
    const Case cases[] = {
        {"a dependency without an entry is skipped", {module('A', {'Z'})}, "A", "A"},
        {"selected ids without an entry are ignored", {module('A')}, "ZA", "A"},
        {"a selected child brings its parent", {module('P', {}, {module('C')}), module('X')}, "C", "PC"},
        {"a selected parent does not bring its children", {module('P', {}, {module('C')})}, "P", "P"},
        {"no selection: system modules and what they need",
         {module('A'), system_module('S', {'B'}), module('B')},
         "",
         "BS"},
        {"selected, system and needed by another: once, at its earliest place",
         {module('A', {'S'}), system_module('S'), module('B', {'S'})},
         "SAB",
         "SAB"},
        {"a child needing its parent", {module('P', {}, {module('C', {'P'})})}, "C", "PC"},
        {"dependencies in list order, depth first",
         {module('A', {'C', 'B'}), module('B', {'C'}), module('C')},
         "A",
         "CBA"},
        {"a grandchild brings both ancestors", {module('G', {}, {module('P', {}, {module('C')})})}, "C", "GPC"},
    };
    for (const Case& c : cases) EXPECT_EQ(order(c.catalog, c.selected), c.expected) << c.name;
}

TEST(BundleGraph, LaterEntryWithTheSameIdTakesTheFirstPosition) {
    BundleDeployer replacement = module('A', {'C'});
    replacement.name = "A2";
    const std::vector<BundleDeployer> catalog = {module('A'), module('B'), module('C'), replacement};
    auto graph = BundleGraph::build(catalog);
    ASSERT_TRUE(graph);
    ASSERT_EQ(graph->entries().size(), 3u);
    EXPECT_EQ(graph->index_of(id_of('A')), 0u);
    EXPECT_EQ(names(graph->install_order(ids("AB"))), "CA2B");
}

TEST(BundleGraph, OrderDoesNotDependOnTheOrderOfTheSelection) {
    const std::vector<BundleDeployer> catalog = {module('A', {'D'}), module('B'), module('C', {'B'}), module('D'),
                                                 system_module('S', {'C'})};
    std::string selection = "ABCD";
    const std::string expected = order(catalog, selection);
    EXPECT_EQ(expected, "BCSDA");
    do {
        EXPECT_EQ(order(catalog, selection), expected) << selection;
    } while (std::next_permutation(selection.begin(), selection.end()));
}

TEST(BundleGraph, RefusesEveryCycle) {
    struct Case {
        const char* name;
        std::vector<BundleDeployer> catalog;
        char reported;
    };
    BundleDeployer self_child = module('P');
    self_child.children.push_back(module('C'));
    self_child.children.back().id = id_of('P');
    const Case cases[] = {
        {"two modules needing each other", {module('A', {'B'}), module('B', {'A'})}, 'A'},
        {"a module needing itself", {module('X'), module('A', {'A'})}, 'A'},
        {"a longer ring", {module('A', {'B'}), module('B', {'C'}), module('C', {'A'})}, 'A'},
        {"a parent needing its own child", {module('P', {'C'}, {module('C')})}, 'P'},
        {"a parent needing its child through another module",
         {module('P', {'X'}, {module('C')}), module('X', {'C'})},
         'P'},
        {"a module needing its grandchild", {module('G', {'C'}, {module('P', {}, {module('C')})})}, 'G'},
        {"a child that carries its parent's id", {self_child}, 'P'},
    };
    for (const Case& c : cases) {
        auto graph = BundleGraph::build(c.catalog);
        ASSERT_FALSE(graph) << c.name;
        EXPECT_EQ(graph.error(), CircularDependency{id_of(c.reported)}) << c.name;
    }
}

TEST(BundleGraph, CycleTexts) {
    const CircularDependency error{*base::Uuid::parse("6F9619FF-8B86-D011-B42D-00CF4FC964FF")};
    EXPECT_EQ(to_string(error), "circular bundle dependency involving 6f9619ff-8b86-d011-b42d-00cf4fc964ff");
    EXPECT_EQ(to_debug(error), "CircularDependency(6f9619ff-8b86-d011-b42d-00cf4fc964ff)");
}

TEST(BundleGraph, LongDependencyChainsNeedNoDeepStack) {
    // Each module needs the next one; a recursive walk would need one stack
    // frame per module.
    constexpr std::size_t count = 100'000;
    std::vector<BundleDeployer> catalog(count);
    for (std::size_t i = 0; i < count; ++i) {
        base::Uuid::Bytes bytes{};
        for (int b = 0; b < 8; ++b) bytes[15 - b] = static_cast<std::uint8_t>(i >> (8 * b));
        catalog[i].id = base::Uuid(bytes);
        if (i > 0) catalog[i - 1].dependencies.push_back(catalog[i].id);
    }
    auto graph = BundleGraph::build(catalog);
    ASSERT_TRUE(graph);
    auto installed = graph->install_order({catalog.front().id});
    ASSERT_EQ(installed.size(), count);
    EXPECT_EQ(installed.front(), &catalog.back());
    EXPECT_EQ(installed.back(), &catalog.front());

    catalog.back().dependencies.push_back(catalog.front().id);
    auto ring = BundleGraph::build(catalog);
    ASSERT_FALSE(ring);
    EXPECT_EQ(ring.error().id, catalog.front().id);
}

TEST(SelectedBundleIds, InstalledModulesPlusTheSelectionEachOnce) {
    CatalogRun context;
    context.state.installed_modules = {id_of('A'), id_of('B')};
    EXPECT_EQ(selected_bundle_ids(context), ids("AB"));

    context.config.products = config::BundleInput{};
    context.config.products->bundles_to_install = ids("CBC");
    EXPECT_EQ(selected_bundle_ids(context), ids("ABC"));

    context.state.installed_modules.clear();
    EXPECT_EQ(selected_bundle_ids(context), ids("BC"));
}

}  // namespace
}  // namespace installer_commons::engine::catalog
