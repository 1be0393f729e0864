/*
 * Checks the two readers from YAML text to result: yaml_to_value for free-form values and
 * yaml_deserialize_uuid_list for lists of UUIDs. Failures are compared by message and, for values,
 * by path, since callers see both.
 */
#include "commons/platform/yaml/yaml_to_value.h"

#include <gtest/gtest.h>

#include "commons/platform/yaml/yaml_node.h"
#include "commons/platform/yaml/yaml_uuid_list.h"

namespace installer_commons::platform::yaml {
namespace {

// Parses and converts in one step, so a syntax error and a conversion error both come back as the
// result's error.
ReadResult<nlohmann::json> to_value(std::string_view text) {
    auto document = parse_yaml(text);
    if (!document) return std::unexpected(document.error());
    return yaml_to_value(document->root());
}

TEST(YamlToValue, TypesScalarsByTheCoreSchema) {
    // One key per reading: 0x10 is the number 16, 1.10 loses its final zero while the quoted form
    // keeps it, and yes and 010 stay texts. The dump sorts keys, so x comes before y in the last
    // item.
    auto value = to_value(
        "a: ~\nb:\nc: True\nd: 0x10\ne: -5\nf: 1.10\ng: '1.10'\nh: yes\ni: .inf\nj: .nan\nk: 010\n"
        "l: |\n  text\nz: [1, {y: 2, x: 1}]\n");
    ASSERT_TRUE(value) << value.error().text();
    EXPECT_EQ(value->dump(),
              R"({"a":null,"b":null,"c":true,"d":16,"e":-5,"f":1.1,"g":"1.10","h":"yes","i":null,"j":null,)"
              R"("k":"010","l":"text\n","z":[1,{"x":1,"y":2}]})");
}

TEST(YamlToValue, RepeatedKeyKeepsItsLastValue) { EXPECT_EQ(to_value("{a: 1, a: 2}").value().dump(), R"({"a":2})"); }

TEST(YamlToValue, Failures) {
    struct Case {
        const char* text;
        const char* message;
        const char* path;
    };
    // The first number is 2^64, one above the largest unsigned value, and the second is one below
    // the smallest signed value. A fault in a key leaves the path at the mapping that holds it,
    // here the empty root path.
    const Case cases[] = {
        {"a: 18446744073709551616", "JSON number out of range", "a"},
        {"a: -9223372036854775809", "JSON number out of range", "a"},
        {"a: [x, !name y]", "invalid type: enum, expected any valid JSON value", "a[1]"},
        {"!name {a: 1}", "invalid type: enum, expected any valid JSON value", ""},
        {"? [k]\n: v\n", "invalid type: sequence, expected a string", ""},
    };
    for (const Case& c : cases) {
        auto value = to_value(c.text);
        ASSERT_FALSE(value) << c.text;
        EXPECT_EQ(value.error().message(), c.message) << c.text;
        EXPECT_EQ(value.error().path(), c.path) << c.text;
    }
    // Columns count from 1, and the mark is where the tag begins: the "!" is the eighth character.
    EXPECT_EQ(to_value("a: [x, !name y]").error().text(),
              "a[1]: invalid type: enum, expected any valid JSON value at line 1 column 8");
}

// A fault deep under long keys keeps the outermost and the innermost keys of
// its path and leaves out the middle, so that the error stays short.
TEST(YamlToValue, APathOfManyLongKeysLeavesOutItsMiddle) {
    // Each key is one letter repeated 90 times, and the letters start again at "a" on level 26.
    const auto key = [](int level) { return std::string(90, static_cast<char>('a' + level % 26)); };
    std::string text;
    for (int level = 0; level < 100; ++level) text += "{" + key(level) + ": ";
    // The number sits inside 100 nested mappings, and the closing braces match them one for one.
    text += "18446744073709551616" + std::string(100, '}');
    auto value = to_value(text);
    ASSERT_FALSE(value);
    std::string path = key(0) + "." + key(1) + "…";
    // Two outer and eight inner keys remain, 900 bytes of names in place of 9000, which leaves
    // room for the message under the bound below.
    for (int level = 92; level < 100; ++level) path += "." + key(level);
    EXPECT_EQ(value.error().path(), path);
    EXPECT_LT(value.error().text().size(), 1200u);
}

TEST(YamlUuidList, ReadsEveryTextFormInOrderWithRepeats) {
    auto document = parse_yaml(
        "- 67E55044-10B1-426F-9247-BB680E5FE0C8\n"
        "- 67e5504410b1426f9247bb680e5fe0c8\n"
        "- '{67e55044-10b1-426f-9247-bb680e5fe0c8}'\n"
        "- urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8\n"
        "- 00000000-0000-0000-0000-000000000001\n");
    ASSERT_TRUE(document);
    auto list = yaml_deserialize_uuid_list(document->root());
    ASSERT_TRUE(list) << list.error().text();
    ASSERT_EQ(list->size(), 5u);
    // The first four items are one UUID in upper-case hyphenated, bare, braced and URN form; they
    // print alike, and none is dropped as a repeat.
    for (int i = 0; i < 4; ++i) EXPECT_EQ((*list)[i].to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
    EXPECT_EQ((*list)[4].to_string(), "00000000-0000-0000-0000-000000000001");
}

TEST(YamlUuidList, Failures) {
    struct Case {
        const char* text;
        const char* message_start;
    };
    // The first text is one digit short, and the second has the right length but ends in a letter
    // that is not hexadecimal. A written "~" is refused, unlike a value left empty.
    const Case cases[] = {
        {"[67e55044-10b1-426f-9247-bb680e5fe0c]", "UUID parsing failed: "},
        {"[67e55044-10b1-426f-9247-bb680e5fe0cz]", "UUID parsing failed: "},
        {"[[x]]", "invalid type: sequence, expected a formatted UUID string"},
        {"~", "invalid type: unit value, expected a sequence"},
        {"abc", "invalid type: string \"abc\", expected a sequence"},
    };
    for (const Case& c : cases) {
        auto document = parse_yaml(c.text);
        ASSERT_TRUE(document);
        auto list = yaml_deserialize_uuid_list(document->root());
        ASSERT_FALSE(list) << c.text;
        EXPECT_TRUE(list.error().message().starts_with(c.message_start)) << list.error().message();
    }
}

}  // namespace
}  // namespace installer_commons::platform::yaml
