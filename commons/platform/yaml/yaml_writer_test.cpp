/*
 * Checks the YAML writer in two ways: by comparing its output with exact expected text, and by
 * parsing that output again and comparing what comes back. The exact comparisons fix quoting,
 * escapes, layout and tags, while the round trips cover texts and shapes where only the meaning
 * has to survive. In a full round trip a YamlValue goes through emit_yaml to text, through
 * parse_yaml to a document and through read_yaml_value back to a YamlValue, so a failure there can
 * come from the reader as well as the writer. The closing YamlValue tests start from YAML text and
 * cover the reader's own results and refusals.
 */
#include "commons/platform/yaml/yaml_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "commons/platform/yaml/yaml_node.h"

namespace installer_commons::platform::yaml {
namespace {

// Uses EXPECT because gtest's ASSERT macros return void and cannot stand in a function with a
// result. On a failure the caller gets an empty string, so its own comparison usually fails too
// and shows the place.
std::string emit(const YamlValue& value) {
    auto text = emit_yaml(value);
    EXPECT_TRUE(text) << text.error();
    return text.value_or("");
}

TEST(YamlWriter, QuotesTextsThatWouldReadBackAsAnotherKind) {
    struct Case {
        std::string text;
        std::string written;
    };
    // Many rows are near misses that fix where quoting starts: "- x" would open a sequence entry
    // but "-x" would not, and a quote inside "it's" is harmless while a leading one is not. In 'q'
    // both inner quotes are doubled inside the outer pair, giving '''q'''. Single quotes cannot
    // hold escapes, so a character that needs one forces double quotes. The nul row passes its
    // length, since a plain literal would end at the zero byte.
    const Case cases[] = {
        {"plain", "plain"},
        {"", "''"},
        {"~", "'~'"},
        {"null", "'null'"},
        {"True", "'True'"},
        {"12345", "'12345'"},
        {"012", "'012'"},
        {"-012", "'-012'"},
        {"1.5", "'1.5'"},
        {".inf", "'.inf'"},
        {"0x1F", "'0x1F'"},
        {"it's", "it's"},
        {"'q'", "'''q'''"},
        {"a: b", "'a: b'"},
        {"a #b", "'a #b'"},
        {"- x", "'- x'"},
        {"-x", "-x"},
        {"*x", "'*x'"},
        {"!x", "'!x'"},
        {" lead", "' lead'"},
        {"trail ", "'trail '"},
        {"key:", "'key:'"},
        {"---", "'---'"},
        {"C:\\keys\\id", "C:\\keys\\id"},
        {"tab\there", "'tab\there'"},
        {"bell\x07", "\"bell\\x07\""},
        // What a reader refuses unescaped, or reads as a line break, or may
        // drop, in the shortest escape that holds it.
        {std::string("nul\0", 4), "\"nul\\0\""},
        {"cr\r", "\"cr\\r\""},
        {"del\x7F", "\"del\\x7F\""},
        {"c1\u0080\u0085\u009F", "\"c1\\x80\\x85\\x9F\""},
        {"a\uFFFFb\uFFFE", "\"a\\uFFFFb\\uFFFE\""},
        {"\uFDD0\uFDEF\uFEFF\u2028\u2029", "\"\\uFDD0\\uFDEF\\uFEFF\\u2028\\u2029\""},
        {"\U0001FFFE\U0010FFFF", "\"\\U0001FFFE\\U0010FFFF\""},
        {"\u00A0\uD7FF\uE000\uFDCF\uFDF0\uFFFD\U00010000\U0010FFFD",
         "\u00A0\uD7FF\uE000\uFDCF\uFDF0\uFFFD\U00010000\U0010FFFD"},
        {"ünï", "ünï"},
        {"https://x.example/a?b=c", "https://x.example/a?b=c"},
    };
    // The text is added to the message because the rows share one check and would otherwise be
    // hard to tell apart.
    for (const Case& c : cases) EXPECT_EQ(yaml_quote_text(c.text), c.written) << c.text;
}

// Long texts are scanned several bytes at a time: a character that needs an
// escape is found wherever it stands among printable ones, and the printable
// ASCII next to it (space and tilde, the ends of that range) never is.
TEST(YamlWriter, FindsACharacterNeedingAnEscapeAnywhereInALongText) {
    // The samples take one to four bytes in UTF-8, so a scan working in blocks also meets
    // characters that straddle two blocks. The zero byte is built by count, since the literal "\0"
    // would become an empty string.
    const std::string characters[] = {std::string(1, '\0'), "\x1F", "\x7F", "\r", "\u0085", "\uFEFF", "\U0010FFFF"};
    for (const std::string& character : characters) {
        // The padding stays at 17 bytes while the character moves through 18 places, crossing the
        // 8-byte and 16-byte marks. At 3, for example, the text is three tildes, the character,
        // fourteen spaces and "x". The final "x" keeps the text from ending in a space, which
        // would call for quotes by itself.
        for (std::size_t at = 0; at <= 17; ++at) {
            const std::string text = std::string(at, '~') + character + std::string(17 - at, ' ') + "x";
            const std::string written = yaml_quote_text(text);
            // Only the opening quote matters here: a missed character would leave the text plain
            // or single-quoted. The escapes themselves are fixed by the table in the test before.
            EXPECT_TRUE(written.starts_with('"')) << at << ": " << written;
        }
    }
    // A single tilde would read as null, but a run of them is ordinary text, so these 31 bytes
    // must come out unquoted.
    const std::string printable = std::string(21, '~') + " " + std::string(9, '~');
    EXPECT_EQ(yaml_quote_text(printable), printable);
}

// One root value collects the layouts so that indentation is checked in context. Entries come out
// in the order they were added, and a sequence under a key starts at the key's own column, while a
// mapping is indented by two.
TEST(YamlWriter, BlockLayout) {
    YamlValue inner;
    inner.add("b", YamlValue::text("x"));
    YamlValue tagged_body;
    tagged_body.add("server_url", YamlValue::text("https://k"));
    YamlValue root;
    root.add("a", std::move(inner));
    root.add("list", YamlValue::sequence({YamlValue::text("one"), YamlValue::unsigned_integer(2)}));
    root.add("maps", YamlValue::sequence({YamlValue().add("k", YamlValue::null()).add("l", YamlValue::boolean(true))}));
    // In the expected "- - -1" the first two dashes open the outer and inner sequence and the
    // third is the minus sign. The floating 1.0 keeps its ".0", as a bare 1 would read back as an
    // integer.
    root.add("nested", YamlValue::sequence({YamlValue::sequence({YamlValue::integer(-1), YamlValue::floating(1.0)})}));
    root.add("empty_list", YamlValue::sequence());
    root.add("empty_map", YamlValue::mapping());
    root.add("auth", YamlValue::tagged("!ServiceAccountToken", std::move(tagged_body)));
    root.add("tagged_scalar", YamlValue::tagged("!t", YamlValue::text("v")));
    // The block header records how the text ends: "|" keeps one final line break, and "|-" in the
    // next entry says there is none. The empty line inside that next text is written without
    // indentation.
    root.add("block", YamlValue::text("line 1\nline 2\n"));
    root.add("block_strip", YamlValue::text("a\n\nb"));
    root.add("floats", YamlValue::sequence({YamlValue::floating(std::numeric_limits<double>::infinity()),
                                            YamlValue::floating(-std::numeric_limits<double>::infinity()),
                                            YamlValue::floating(std::nan("")), YamlValue::floating(0.1)}));
    EXPECT_EQ(emit(root),
              "a:\n"
              "  b: x\n"
              "list:\n"
              "- one\n"
              "- 2\n"
              "maps:\n"
              "- k: null\n"
              "  l: true\n"
              "nested:\n"
              "- - -1\n"
              "  - 1.0\n"
              "empty_list: []\n"
              "empty_map: {}\n"
              "auth: !ServiceAccountToken\n"
              "  server_url: https://k\n"
              "tagged_scalar: !t v\n"
              "block: |\n"
              "  line 1\n"
              "  line 2\n"
              "block_strip: |-\n"
              "  a\n"
              "\n"
              "  b\n"
              "floats:\n"
              "- .inf\n"
              "- -.inf\n"
              "- .nan\n"
              "- 0.1\n");
}

TEST(YamlWriter, WrittenTextsReadBackAsTheSameTexts) {
    // These texts strain the choice of style: leading spaces could be taken for block indentation,
    // several trailing breaks could be shortened, and a raw carriage return would be read as a
    // line feed.
    const std::string texts[] = {
        "",         "~",           "null",          "12",           "012",         "1e3",      "yes",
        "a: b",     "line\nbreak", "  indented\nx", "trailing\n\n", "\ttab first", "quote\"s", "back\\slash",
        "ctrl\x01", "#hash",       "@at",           "%pct",         "[x]",         "{y}",      "a,b",
        "x\r\ny",   "end:",        "? q",           "ünï\ncode",    "\n",          "\n\n\n"};
    for (const std::string& text : texts) {
        // Each text is written both as a mapping value and as a sequence item, since the two
        // places have different indentation around a literal block.
        YamlValue root;
        root.add("k", YamlValue::text(text));
        root.add("s", YamlValue::sequence({YamlValue::text(text)}));
        std::string written = emit(root);
        auto document = parse_yaml(written);
        ASSERT_TRUE(document) << written;
        auto entries = document->root().entries();
        // An ASSERT, because the lines below index both entries.
        ASSERT_EQ(entries.size(), 2u) << written;
        EXPECT_EQ(entries[0].value->text(), text) << written;
        EXPECT_EQ(entries[1].value->items()[0]->text(), text) << written;
    }
}

TEST(YamlWriter, UnusualShapesReadBackTheSame) {
    // The mapping is built as a list of pairs because its keys are not all plain text: sequences,
    // null, a boolean, a mapping and a tagged text also serve as keys.
    YamlValue::Mapping complex_key_map;
    complex_key_map.emplace_back(YamlValue::sequence({YamlValue::text("k1"), YamlValue::text("k2")}),
                                 YamlValue::text("v"));
    complex_key_map.emplace_back(YamlValue::null(), YamlValue::unsigned_integer(1));
    complex_key_map.emplace_back(YamlValue::boolean(false), YamlValue::mapping());
    complex_key_map.emplace_back(YamlValue().add("a", YamlValue::text("b")), YamlValue::sequence());
    // Longer than a reader accepts before "key:".
    complex_key_map.emplace_back(YamlValue::text(std::string(1100, 'k')), YamlValue().add("x", YamlValue::text("y")));
    // The same length limit applies when a tag stands before the key, and here the value is a
    // sequence instead of a mapping.
    complex_key_map.emplace_back(YamlValue::tagged("!t", YamlValue::text(std::string(1100, 'l'))),
                                 YamlValue::sequence({YamlValue::text("z")}));
    YamlValue root;
    root.add("tagged_seq",
             YamlValue::tagged("!list", YamlValue::sequence({YamlValue::text("a"), YamlValue::text("b")})));
    root.add("seq_of_tagged", YamlValue::sequence({YamlValue::tagged("!m", YamlValue().add("x", YamlValue::text("y"))),
                                                   YamlValue::tagged("!s", YamlValue::sequence({YamlValue::text("z")})),
                                                   YamlValue::tagged("!e", YamlValue::mapping())}));
    root.add("complex", YamlValue::mapping(std::move(complex_key_map)));
    // A literal block inside a mapping inside two sequences, so its lines must be indented for all
    // the levels above them.
    root.add("deep", YamlValue::sequence({YamlValue::sequence(
                         {YamlValue().add("k", YamlValue::sequence({YamlValue::text("x\ny")}))})}));
    const std::string text = emit(root);
    auto document = parse_yaml(text);
    ASSERT_TRUE(document) << text << document.error().text();
    auto value = read_yaml_value(document->root());
    ASSERT_TRUE(value) << text << value.error().text();
    // Values are compared rather than text, which leaves the writer free to choose the layout of
    // these shapes.
    EXPECT_EQ(*value, root) << text;
}

TEST(YamlWriter, TagsAreWrittenWithTheEscapesTheyNeed) {
    struct Case {
        const char* text;
        const char* written;
    };
    // Each tag is decoded on reading and escaped again on writing. %5D, %2C and %7B stand for "]",
    // "," and "{", which would end or confuse a tag in flow form. "!%21int" decodes to "!!int";
    // written bare, that would be shorthand for a different tag, so the verbatim form is expected.
    const Case cases[] = {
        {"k: !a%20b x", "k: !a%20b x\n"},
        {"k: !a%12 x", "k: !a%12 x\n"},
        {"k: !a%21b%2C%5B%23 x", "k: !a%21b%2C%5B%23 x\n"},
        {"k: !%C3%A9 x", "k: !%C3%A9 x\n"},
        {"k: !<tag:example.com,2000:a%20b> x", "k: !<tag:example.com%2C2000:a%20b> x\n"},
        {"k: !Name x", "k: !Name x\n"},
        {"k: !%21 x", "k: !%21 x\n"},
        {"k: !%21int x", "k: !<!!int> x\n"},
        {"k: [!a%5D%2C%7B x, y]", "k:\n- !a%5D%2C%7B x\n- y\n"},
    };
    for (const Case& c : cases) {
        auto document = parse_yaml(c.text);
        ASSERT_TRUE(document) << c.text;
        auto value = read_yaml_value(document->root());
        ASSERT_TRUE(value) << c.text << value.error().text();
        const std::string written = emit(*value);
        EXPECT_EQ(written, c.written) << c.text;
        auto again = parse_yaml(written);
        ASSERT_TRUE(again) << written << again.error().text();
        auto reread = read_yaml_value(again->root());
        ASSERT_TRUE(reread) << written << reread.error().text();
        EXPECT_EQ(*reread, *value) << written;
    }
}

TEST(YamlWriter, RefusesInvalidUtf8) {
    YamlValue root;
    // The byte 0xFF occurs nowhere in valid UTF-8. The test calls emit_yaml directly because the
    // emit helper would report the expected refusal as a failure.
    root.add("k", YamlValue::text("\xff"));
    auto text = emit_yaml(root);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), "text contains invalid UTF-8 characters");
}

TEST(YamlValue, ReadsAFreeFormValueWhole) {
    // The key 7 is a number and stays bare, while the value '7' is text and must keep its quotes.
    // The keys z and a show that the order of the source is kept rather than sorted.
    auto document = parse_yaml("m:\n  z: [1, -2, 1.5, .inf, x]\n  a: !local {k: ~}\n  7: '7'\n");
    ASSERT_TRUE(document);
    auto value = read_yaml_value(document->root());
    ASSERT_TRUE(value) << value.error().text();
    auto written = emit(*value);
    EXPECT_EQ(written,
              "m:\n"
              "  z:\n"
              "  - 1\n"
              "  - -2\n"
              "  - 1.5\n"
              "  - .inf\n"
              "  - x\n"
              "  a: !local\n"
              "    k: null\n"
              "  7: '7'\n");
    auto again = parse_yaml(written);
    ASSERT_TRUE(again);
    EXPECT_EQ(read_yaml_value(again->root()).value(), *value);
}

TEST(YamlValue, Failures) {
    struct Case {
        const char* text;
        const char* message;
    };
    // All these texts are accepted by parse_yaml and refused only by read_yaml_value. The twenty
    // nines exceed the largest unsigned 64-bit integer, 18446744073709551615.
    const Case cases[] = {
        {"{a: 1, a: 2}", "duplicate entry with key \"a\""},
        {"{1: x, 1: y}", "duplicate entry with key 1"},
        {"! x", "empty YAML tag is not allowed"},
        {"[99999999999999999999]", "integer out of range"},
    };
    for (const Case& c : cases) {
        auto document = parse_yaml(c.text);
        ASSERT_TRUE(document) << c.text;
        auto value = read_yaml_value(document->root());
        ASSERT_FALSE(value) << c.text;
        EXPECT_EQ(value.error().message(), c.message);
    }
}

}  // namespace
}  // namespace installer_commons::platform::yaml
