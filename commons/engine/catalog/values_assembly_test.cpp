/*
 * Table-driven checks of merge_values and assemble_values. Each table row holds the inputs and the
 * expected JSON, and a loop runs the rows and compares whole documents, so a lost, extra or
 * altered key fails the row. The merge works in place, so its loop also verifies that the overlay
 * comes out unchanged, and a separate test writes to a merged result to show that it owns its
 * data.
 */
#include "commons/engine/catalog/values_assembly.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace installer_commons::engine::catalog {
namespace {

using nlohmann::json;

TEST(MergeValues, MergesObjectsAndReplacesEverythingElse) {
    struct Case {
        json base;
        json overlay;
        json expected;
    };
    // In the first row "a" is an object on both sides, so the pair is merged one level down: "b"
    // goes from 1 to 3, and "c", which the overlay does not mention, stays 2. Rows where either
    // side is not an object expect the overlay's value as it stands, so [1, 2] under [3] gives
    // [3].
    const std::vector<Case> cases{
        {{{"a", {{"b", 1}, {"c", 2}}}}, {{"a", {{"b", 3}}}}, {{"a", {{"b", 3}, {"c", 2}}}}},
        {json::array({1, 2}), json::array({3}), json::array({3})},
        {{{"a", 1}}, {{"a", nullptr}}, {{"a", nullptr}}},
        {"text", {{"k", "v"}}, {{"k", "v"}}},
        {{{"a", 1}}, {{"b", 2}}, {{"a", 1}, {"b", 2}}},
        {{{"a", {{"x", 1}}}}, {{"a", 5}}, {{"a", 5}}},
        {{{"a", {{"x", 1}}}}, nullptr, nullptr},
        {nullptr, {{"a", {{"b", 1}}}}, {{"a", {{"b", 1}}}}},
        {{{"a", {{"b", {{"c", 1}, {"d", 2}}}}}},
         {{"a", {{"b", {{"c", json::array()}}}, {"e", true}}}},
         {{"a", {{"b", {{"c", json::array()}, {"d", 2}}}, {"e", true}}}}},
        {{{"list", {1, 2}}}, {{"list", {{"x", 1}}}}, {{"list", {{"x", 1}}}}},
    };
    for (const auto& [base, overlay, expected] : cases) {
        SCOPED_TRACE(base.dump() + " <- " + overlay.dump());
        // The table is const and merge_values writes into its first argument, so the merge runs on
        // a copy.
        json merged = base;
        json overlay_before = overlay;
        merge_values(merged, overlay);
        EXPECT_EQ(merged, expected);
        EXPECT_EQ(overlay, overlay_before);
    }
}

TEST(MergeValues, MergedCopiesDoNotShareWithTheOverlay) {
    json base = json::object();
    json overlay = {{"a", {{"b", 1}}}};
    merge_values(base, overlay);
    // "a" was absent from the base, so the merge inserted it from the overlay. Writing 2 through
    // the base must leave the overlay's 1 alone.
    base["a"]["b"] = 2;
    EXPECT_EQ(overlay["a"]["b"], 1);
}

TEST(AssembleValues, LaysTheDomainOverTheCatalogGlobal) {
    struct Case {
        json catalog_values;
        std::optional<std::string> domain;
        json expected;
    };
    // A "global" that is not an object cannot take a hostname key by key, so the last row expects
    // the overlay's object in its place.
    const std::vector<Case> cases{
        {{{"global", {{"hostname", ""}, {"x", 1}}}}, "d", {{"global", {{"hostname", "d"}, {"x", 1}}}}},
        {{{"global", {{"hostname", "old"}}}, {"other", {{"k", 1}}}},
         "example.org",
         {{"global", {{"hostname", "example.org"}}}, {"other", {{"k", 1}}}}},
        {json::object(), "example.org", {{"global", {{"hostname", "example.org"}}}}},
        {nullptr, "", {{"global", {{"hostname", ""}}}}},
        // Without a domain the catalog's own global object is dropped.
        {{{"global", {{"hostname", "x"}, {"y", 2}}}, {"other", 1}}, std::nullopt, {{"global", nullptr}, {"other", 1}}},
        {nullptr, std::nullopt, {{"global", nullptr}}},
        {{{"global", "not an object"}}, "d", {{"global", {{"hostname", "d"}}}}},
    };
    for (const auto& [catalog_values, domain, expected] : cases) {
        SCOPED_TRACE(catalog_values.dump() + " with " + domain.value_or("<none>"));
        EXPECT_EQ(assemble_values(catalog_values, domain), expected);
    }
}

}  // namespace
}  // namespace installer_commons::engine::catalog
