#include "commons/platform/yaml/yaml_node.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "commons/platform/yaml/yaml_scalar.h"

namespace installer_commons::platform::yaml {
namespace {

const Node& value_of(const Node& mapping, std::string_view key) {
    for (const NodeEntry& entry : mapping.entries())
        if (entry.key->text() == key) return *entry.value;
    throw std::runtime_error("no key");
}

TEST(YamlNode, KeepsRawTextStyleTagAndPosition) {
    auto document = parse_yaml("a: ~\nb: '~'\nc:\nd: !Tag {x: 1}\ne: 010\n");
    ASSERT_TRUE(document) << document.error().text();
    const Node& root = document->root();
    ASSERT_TRUE(root.is_mapping());
    EXPECT_EQ(value_of(root, "a").text(), "~");
    EXPECT_TRUE(value_of(root, "a").is_plain());
    EXPECT_EQ(value_of(root, "b").style(), ScalarStyle::single_quoted);
    EXPECT_TRUE(value_of(root, "c").is_empty_plain());
    EXPECT_EQ(value_of(root, "d").tag(), "!Tag");
    EXPECT_TRUE(value_of(root, "d").is_mapping());
    EXPECT_EQ(value_of(root, "e").text(), "010");
    EXPECT_EQ(value_of(root, "d").mark(), (Mark{4, 4}));
}

TEST(YamlNode, RepeatedKeysStayVisibleInOrder) {
    auto document = parse_yaml("k: 1\nj: 2\nk: 3\n");
    ASSERT_TRUE(document);
    auto entries = document->root().entries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].key->text(), "k");
    EXPECT_EQ(entries[2].key->text(), "k");
    EXPECT_EQ(entries[2].value->text(), "3");
}

TEST(YamlNode, EmptyTextIsAnEmptyPlainRoot) {
    for (const char* text : {"", "# only a comment\n", "---\n"}) {
        auto document = parse_yaml(text);
        ASSERT_TRUE(document) << text;
        EXPECT_TRUE(document->root().is_empty_plain()) << text;
    }
}

TEST(YamlNode, AliasIsTheAnchoredNodeShared) {
    auto document = parse_yaml("a: &x {k: v}\nb: *x\n");
    ASSERT_TRUE(document);
    EXPECT_EQ(&value_of(document->root(), "a"), &value_of(document->root(), "b"));
}

TEST(YamlNode, Failures) {
    struct Case {
        std::string text;
        std::string message;
    };
    std::string deep(129, '[');
    std::string ok_deep = std::string(128, '[') + std::string(128, ']');
    ASSERT_TRUE(parse_yaml(ok_deep));
    // 100 levels anchored, then used 30 levels deep: 130 once expanded.
    std::string anchored = "a: &x " + std::string(100, '[') + std::string(100, ']') + "\nb: " + std::string(30, '[') +
                           "*x" + std::string(30, ']') + "\n";
    const Case cases[] = {
        {"a: 1\n---\nb: 2\n", "the text holds more than one YAML document"},
        {deep, "recursion limit exceeded"},
        {anchored, "recursion limit exceeded"},
        {"a: *missing\n", "unknown anchor `missing`"},
        {"a: *" + std::string(5000, 'n') + "\n", "unknown anchor `" + std::string(100, 'n') + "…`"},
        {"a: &x [*x]\n", "unknown anchor `x`"},
    };
    for (const Case& c : cases) {
        auto document = parse_yaml(c.text);
        ASSERT_FALSE(document) << c.text;
        EXPECT_EQ(document.error().message(), c.message) << c.text;
    }
    auto bad = parse_yaml("a: [1, 2\n");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().mark().has_value());
}

// `levels` lists of `fan_out` aliases each, the first over a text of
// `leaf_bytes`: a short text that stands for fan_out^levels texts.
std::string alias_bomb(int levels, int fan_out, std::size_t leaf_bytes) {
    std::string text = "l0: &l0 '" + std::string(leaf_bytes, 'x') + "'\n";
    for (int level = 1; level <= levels; ++level) {
        text += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " [";
        for (int i = 0; i < fan_out; ++i) text += (i ? ", *l" : "*l") + std::to_string(level - 1);
        text += "]\n";
    }
    return text;
}

// Aliases are counted by what they stand for, in nodes and in bytes of text,
// as each is read: the read stops at the alias that passes a bound, on the
// line that holds it, whatever follows.
TEST(YamlNode, AliasBombsAreRefusedAtTheAliasThatPassesABound) {
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        // 99 x 99 x 99 texts of 3,000 bytes (2.9 GB): over the bytes in the
        // second list, at its 56th alias.
        {alias_bomb(3, 99, 3000),
         "the document stands for more than 16777216 bytes of text once its aliases are expanded at line 3 column " +
             std::to_string(10 + 55 * 5)},
        // Ten to the tenth nodes of one byte.
        {alias_bomb(10, 10, 1),
         "the document stands for more than 250000 nodes once its aliases are expanded at line 7"},
    };
    for (const Case& c : cases) {
        ASSERT_LT(c.text.size(), 5000u);
        auto document = parse_yaml(c.text);
        ASSERT_FALSE(document) << c.error;
        EXPECT_TRUE(document.error().text().starts_with(c.error)) << document.error().text();
    }
}

// Without an alias, the same bounds hold for what the text writes, and the
// error says so without blaming aliases. A flow list of a million
// one-letter items is refused at the first item past the bound, long before
// its end.
TEST(YamlNode, ManySmallNodesAreRefusedAtTheFirstNodeOver) {
    std::string text(1 + 2 * 1'000'000, ',');
    text[0] = '[';
    for (std::size_t at = 1; at < text.size(); at += 2) text[at] = 'a';
    auto document = parse_yaml(text, DocumentLimits{10'000, max_document_text_bytes});
    ASSERT_FALSE(document);
    // The list is node 1 and its item k node k + 1, at column 2k.
    EXPECT_EQ(document.error().message(), "the document holds more than 10000 nodes");
    EXPECT_EQ(document.error().mark(), (Mark{1, 2 * 10'000}));
}

// The bounds a reader chooses, with texts and tags both counted as bytes.
TEST(YamlNode, ReadsWithinTheLimitsGiven) {
    struct Case {
        std::string text;
        DocumentLimits limits;
        std::string error;  // empty: read
    };
    const Case cases[] = {
        // Root, a, its list with 1 and 2, b, its list: 7; the alias brings 3.
        {"{a: &x [1, 2], b: [*x]}", {10, 100}, ""},
        {"{a: &x [1, 2], b: [*x, 3]}",
         {10, 100},
         "the document stands for more than 10 nodes once its aliases are expanded at line 1 column 24"},
        {"[1, 2, 3, 4, 5, 6, 7, 8, 9, 10]", {10, 100}, "the document holds more than 10 nodes at line 1 column 29"},
        // An alias of a scalar costs what it is written as: one node.
        {"[&x a, *x, *x, *x, *x, *x, *x, *x, *x, *x]",
         {10, 100},
         "the document holds more than 10 nodes at line 1 column 40"},
        {"[abcde, fghij]", {100, 10}, ""},
        {"[abcde, fghij, k]", {100, 10}, "the document holds more than 10 bytes of text at line 1 column 16"},
        {"[&t abcde, *t, k]",
         {100, 10},
         "the document stands for more than 10 bytes of text once its aliases are expanded at line 1 column 16"},
        // A tag is copied with its node: "!t" is two bytes, each time.
        {"[!t abcd, !t abcd]", {100, 10}, "the document holds more than 10 bytes of text at line 1 column 11"},
        {"[&x !t [], *x, *x, *x, *x]",
         {100, 9},
         "the document stands for more than 9 bytes of text once its aliases are expanded at line 1 column 24"},
    };
    for (const Case& c : cases) {
        auto document = parse_yaml(c.text, c.limits);
        if (c.error.empty()) {
            EXPECT_TRUE(document) << c.text << ": " << document.error().text();
            continue;
        }
        ASSERT_FALSE(document) << c.text;
        EXPECT_EQ(document.error().text(), c.error) << c.text;
    }
}

TEST(YamlScalar, CoreSchemaResolution) {
    using K = ScalarValue::Kind;
    struct Case {
        const char* text;
        K kind;
    };
    const Case cases[] = {
        {"", K::null},
        {"~", K::null},
        {"Null", K::null},
        {"nULL", K::text},
        {"true", K::boolean},
        {"FALSE", K::boolean},
        {"yes", K::text},
        {"12345", K::unsigned_integer},
        {"-7", K::signed_integer},
        {"+7", K::unsigned_integer},
        {"0x1F", K::unsigned_integer},
        {"0o17", K::unsigned_integer},
        {"0b101", K::unsigned_integer},
        {"0", K::unsigned_integer},
        {"012", K::text},
        {"-012", K::text},
        {"1.5", K::floating},
        {"1e3", K::floating},
        {".5", K::floating},
        {"-.inf", K::floating},
        {".NaN", K::floating},
        {"1.10", K::floating},
        {"99999999999999999999", K::big_integer},
        {"1e999", K::text},
        {"1.2.3", K::text},
        {"0x", K::text},
        {"abc", K::text},
        // Only "+" may precede a base prefix.
        {"+0x10", K::unsigned_integer},
        {"-0x10", K::text},
        {"-0o7", K::text},
        {"-0b1", K::text},
        // Too small for a double is still a number (zero); too large is not.
        {"1e-400", K::floating},
        {"-0.0001e-330", K::floating},
        {"0.1e400", K::text},
    };
    for (const Case& c : cases) EXPECT_EQ(resolve_plain(c.text).kind, c.kind) << c.text;
    EXPECT_EQ(resolve_plain("0x1F").unsigned_integer, 31u);
    EXPECT_EQ(resolve_plain("-9223372036854775808").signed_integer, INT64_MIN);
    EXPECT_EQ(resolve_plain("-9223372036854775809").kind, K::big_integer);
    EXPECT_EQ(resolve_plain("1e-400").floating, 0.0);
    EXPECT_TRUE(std::signbit(resolve_plain("-1e-400").floating));
}

TEST(YamlScalar, DescribesWhatWasFound) {
    auto document = parse_yaml("[~, true, 12345, -3, 1.0, '12', abc, [], {}, !t x]");
    ASSERT_TRUE(document);
    const char* expected[] = {
        "unit value",    "boolean `true`", "integer `12345`", "integer `-3`", "floating point `1.0`",
        "string \"12\"", "string \"abc\"", "sequence",        "map",          "enum"};
    auto items = document->root().items();
    ASSERT_EQ(items.size(), std::size(expected));
    for (std::size_t i = 0; i < items.size(); ++i) EXPECT_EQ(describe_found(*items[i]), expected[i]);
}

}  // namespace
}  // namespace installer_commons::platform::yaml
