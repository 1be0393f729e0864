#include "commons/engine/catalog/values_layers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "commons/engine/catalog/values_assembly.h"

namespace installer_commons::engine::catalog {
namespace {

using nlohmann::json;

std::vector<const json*> pointers(const std::vector<json>& layers) {
    std::vector<const json*> out;
    for (const json& layer : layers) out.push_back(&layer);
    return out;
}

// What merging the layers one after the other gives, the way values were
// made before they were layers.
json merged_in_turn(const std::vector<json>& layers) {
    if (layers.empty()) return nullptr;
    json values = layers.front();
    for (std::size_t i = 1; i < layers.size(); ++i) merge_values(values, layers[i]);
    return values;
}

// Each case's layers, lowest first. The text must be, byte for byte, what
// merging them in turn gives written compact, and the count its length.
TEST(MergedText, WritesWhatMergingInTurnGivesAndCountsIt) {
    const json nested = {{"a", {{"b", {{"c", 1}, {"d", {1, 2}}}}, {"e", "text"}}}, {"f", nullptr}};
    const std::vector<std::vector<json>> cases{
        {},
        {nested},
        {json::object(), json::object()},
        {nested, json::object(), nested},
        // Objects merge key by key, however deep.
        {nested, {{"a", {{"b", {{"c", 2}, {"new", true}}}}}}, {{"g", 1.5}}},
        // An array, a null and a scalar replace an object and are replaced.
        {nested, {{"a", {{"b", json::array({3})}}}}},
        {nested, {{"a", nullptr}}, {{"a", {{"x", 1}}}}},
        {nested, {{"a", 5}}, {{"a", {{"b", {{"c", 3}}}}}}, {{"a", {{"y", 2}}}}},
        {nested, nullptr},
        {nested, nullptr, {{"only", "this"}}},
        {"text", nested},
        {nested, "text"},
        {json::array({1, 2}), json::array({3})},
        {{{"list", {1, 2}}}, {{"list", {{"x", 1}}}}, {{"list", {{"y", 2}}}}},
        // A layer that replaces a value and a higher one that merges into
        // its replacement; keys of one layer between those of others.
        {{{"b", 1}, {"d", 1}}, {{"a", 1}, {"c", {{"x", 1}}}, {"e", 1}}, {{"c", {{"w", 0}}}, {"b", {{"z", 1}}}}},
        {{{"k", {{"deep", {{"er", {{"est", "x"}}}}}}}}, {{"k", {{"deep", {{"er", {{"est", nullptr}}}}}}}}},
        // Texts the serializer escapes, keys of merged objects too, and
        // numbers of every kind.
        {{{"quote\"back\\slash", "tab\tnew\nline\rbell\x07 del\x7f \u00e9\u202e"}},
         {{"\x01\x1f\b\f del\x7f \u00e9", 1}},
         {{"numbers",
           {0, -1, 42, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max(), 0.1,
            -2.5e-300, 1e300, 3.0}}}},
        {{{"e", json::array()}, {"o", json::object()}}, {{"e", json::object()}, {"o", json::array()}}},
    };
    for (const std::vector<json>& layers : cases) {
        const json expected = merged_in_turn(layers);
        SCOPED_TRACE(json(layers).dump() + " -> " + expected.dump());
        const std::vector<const json*> held = pointers(layers);
        const std::uint64_t size = expected.dump().size();
        for (const std::uint64_t reserved : {std::uint64_t{0}, size}) {
            const auto made = merged_text(held, reserved);
            ASSERT_TRUE(made) << made.error().message();
            EXPECT_EQ(*made, expected.dump());
        }
        EXPECT_EQ(merged_text_size(held, size), size);
        EXPECT_EQ(merged_text_size(held, std::numeric_limits<std::uint64_t>::max()), size);
        EXPECT_GT(merged_text_size(held, size - 1), size - 1);
        EXPECT_GT(merged_text_size(held, 0), 0u);
    }
}

// Values that are not UTF-8 fail as writing them whole fails, wherever the
// bytes stand: in a value taken whole, in a key of merged objects, in a key
// of an object taken whole.
TEST(MergedText, FailsWithTheWritersMessageWhereValuesAreNotUtf8) {
    const std::string bad = "ok\xff";
    const std::vector<std::vector<json>> cases{
        {{{"a", 1}}, {{"b", bad}}},
        {{{"a", 1}}, {{bad, 1}}},
        {{{"a", {{"x", 1}}}}, {{"a", {{"y", {{bad, 1}}}}}}},
    };
    for (const std::vector<json>& layers : cases) {
        const json expected = merged_in_turn(layers);
        std::string thrown;
        try {
            (void)expected.dump();
        } catch (const json::exception& error) {
            thrown = error.what();
        }
        ASSERT_FALSE(thrown.empty());
        const auto made = merged_text(pointers(layers));
        ASSERT_FALSE(made) << *made;
        EXPECT_EQ(made.error().message(), thrown);
    }
}

// The count stops once past its limit: a value far larger than the limit
// answers with a number near it.
TEST(TextSize, StopsSoonAfterTheLimit) {
    const json big(std::vector<json>(100'000, json::array({"text", 1})));
    const std::uint64_t whole = big.dump().size();
    EXPECT_EQ(text_size(big, whole), whole);
    const std::uint64_t stopped = text_size(big, 1000);
    EXPECT_GT(stopped, 1000u);
    EXPECT_LT(stopped, 1100u);
    const std::vector<const json*> layers{&big, &big};
    const std::uint64_t merged = merged_text_size(layers, 1000);
    EXPECT_GT(merged, 1000u);
    EXPECT_LT(merged, 1100u);
}

}  // namespace
}  // namespace installer_commons::engine::catalog
