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

TEST(YamlNode, AliasBombIsStoppedByTheExpandedSizeCap) {
    std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
    for (int i = 1; i < 10; ++i)
        text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + [&] {
            std::string refs;
            for (int k = 0; k < 10; ++k) refs += (k ? ", *a" : "*a") + std::to_string(i - 1);
            return refs;
        }() + "]\n";
    auto document = parse_yaml(text);
    ASSERT_FALSE(document);
    EXPECT_EQ(document.error().message(), "the document's aliases expand to more than 1000000 nodes");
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
