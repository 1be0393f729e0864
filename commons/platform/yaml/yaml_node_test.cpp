#include "commons/platform/yaml/yaml_node.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include <fmt/core.h>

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

// `count` lines of `%TAG !n! !` and an ordinary document after them.
std::string with_tag_directives(std::size_t count, std::string_view line_break = "\n") {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += "%TAG !t" + std::to_string(i) + "! !" + std::string(line_break);
    return text + "---\na: !t0!x 1\n";
}

std::string repeated(std::string_view line, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += line;
    return text;
}

// The text in UTF-16, little-endian after its byte-order mark, as libyaml
// reads a text that starts with one.
std::string utf16le(std::string_view ascii) {
    std::string out = "\xFF\xFE";
    for (char c : ascii) (out += c) += '\0';
    return out;
}

// libyaml compares each directive with all before it: directives are counted
// before it sees them, wherever they stand (after a document's content they
// are the next document's), and a megabyte of them is refused at once.
TEST(YamlNode, DirectivesPastTheBoundAreRefusedBeforeTheyAreParsed) {
    struct Case {
        std::string text;
        std::string error;  // empty: read
    };
    const std::string past = "the document holds more than 16 directives at line 17 column 1";
    const Case cases[] = {
        {"%YAML 1.2\n%TAG !e! tag:example.com,2000:app/\n---\na: !e!x 1\n", ""},
        {with_tag_directives(16), ""},
        {with_tag_directives(17), past},
        {with_tag_directives(17, "\r\n"), past},
        {with_tag_directives(17, "\r"), past},
        {with_tag_directives(17, "\xE2\x80\xA8"), past},
        {with_tag_directives(100'000), past},
        {"\xEF\xBB\xBF" + with_tag_directives(17), past},
        {utf16le(with_tag_directives(17)), past},
        {"a: 1\n" + with_tag_directives(17), "the document holds more than 16 directives at line 18 column 1"},
        // Not directives: indented inside a block scalar, or another word
        // inside a quoted scalar.
        {"a: |\n" + repeated("  %TAG !x! !\n", 20), ""},
        {"a: \"x\n" + repeated("%TAGS y\n", 20) + "\"\n", ""},
    };
    for (const Case& c : cases) {
        auto document = parse_yaml(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(document) << c.text.substr(0, 60) << ": " << document.error().text();
            continue;
        }
        ASSERT_FALSE(document) << c.text.substr(0, 60);
        EXPECT_EQ(document.error().text(), c.error) << c.text.substr(0, 60);
    }
    auto tagged = parse_yaml("%YAML 1.2\n%TAG !e! tag:example.com,2000:app/\n---\na: !e!x 1\n");
    ASSERT_TRUE(tagged);
    EXPECT_EQ(value_of(tagged->root(), "a").tag(), "tag:example.com,2000:app/x");
    // A directive's bytes are text the document holds.
    auto long_prefix = parse_yaml("%TAG !e! tag:example.com,2000:app/\n---\na: 1\n", DocumentLimits{100, 20});
    ASSERT_FALSE(long_prefix);
    EXPECT_EQ(long_prefix.error().text(), "the document holds more than 20 bytes of text at line 1 column 1");
}

// A reader's bounds grow with its text: a node for every three bytes, so an
// ordinary text of any size within the reader's byte bound reads, while the
// aliases of a small text stand for no more than max_document_nodes, and
// those of a large one for no more than its own bound.
TEST(YamlNode, TheBoundsOfADefaultReadGrowWithTheText) {
    std::string block_list;
    while (block_list.size() < 1'500'000) block_list += "- a\n";  // 375,000 items
    auto ordinary = parse_yaml(block_list);
    ASSERT_TRUE(ordinary) << ordinary.error().text();
    EXPECT_EQ(ordinary->root().items().size(), 375'000u);

    std::string dense(1 + 2 * 750'000, ',');  // [a,a,…]: two bytes an item
    dense[0] = '[';
    for (std::size_t at = 1; at < dense.size(); at += 2) dense[at] = 'a';
    dense.back() = ']';
    auto refused = parse_yaml(dense);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "the document holds more than 500000 nodes");

    auto bomb = parse_yaml("bomb:\n" + alias_bomb(10, 10, 1) + "list:\n" + block_list);
    ASSERT_FALSE(bomb);
    EXPECT_EQ(bomb.error().message(),
              fmt::format("the document stands for more than {} nodes once its aliases are expanded",
                          (block_list.size() + 6 + alias_bomb(10, 10, 1).size() + 6) / 3));

    EXPECT_EQ(limits_for_text(1'000, 4 << 20).nodes, max_document_nodes);
    EXPECT_EQ(limits_for_text(9 << 20, 4 << 20).nodes, (std::size_t{4} << 20) / 3);
    EXPECT_EQ(limits_for_text(9 << 20, 64 << 20, 8 << 20).text_bytes, std::size_t{9} << 20);
    EXPECT_EQ(limits_for_text(1'000, 64 << 20, 8 << 20).text_bytes, std::size_t{8} << 20);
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
