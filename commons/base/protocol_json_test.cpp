#include "commons/base/protocol_json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <limits>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace installer_commons::base {
namespace {

using nlohmann::json;

std::expected<json, ProtocolJsonError> read(std::string_view text, std::size_t max_depth = 8) {
    return read_protocol_json(text, {.max_depth = max_depth});
}

std::string repeated(std::string_view piece, std::size_t count, std::string_view separator = ",") {
    std::string text;
    text.reserve((piece.size() + separator.size()) * count);
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) text += separator;
        text += piece;
    }
    return text;
}

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The reader reads what the JSON library writes, exactly, and nothing it
// would refuse.
TEST(ProtocolJson, ReadsWhatTheJsonLibraryReads) {
    const char* accepted[] = {
        R"({"a":[1,-2,3.5,1e3,18446744073709551615,-9223372036854775808,true,false,null]})",
        R"("\u00e9\ud83d\ude00\n\t\"\\\/")",
        "\"caf\xc3\xa9 \xf0\x9f\x98\x80 \x7f\"",
        R"( [ {} , [] , "" ] )",
        // A repeated key keeps its last value.
        R"({"k":1,"k":[2],"k":{"x":"3"}})",
        "18446744073709551616",
        "-9223372036854775809",
        // Too small for a double: 0, as strtod reads it.
        "1e-400",
        "-0.0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
        "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
        "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
        "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
        "1",
        "-0",
    };
    for (const char* text : accepted) {
        const auto got = read(text);
        ASSERT_TRUE(got) << text;
        const json expected = json::parse(text);
        EXPECT_EQ(*got, expected) << text;
        EXPECT_EQ(got->dump(), expected.dump()) << text;
    }
    const std::vector<std::string> refused = {
        "",
        "{",
        "[1,]",
        "{\"a\" 1}",
        "01",
        "1.",
        "-",
        "tru",
        "1 2",
        "1e400",
        std::string("[1]\0", 4),
        // Escapes that stand for no character.
        "\"\\ud800\"",
        "\"\\udc00\"",
        "\"\\x\"",
        "\"\\u12\"",
        "\"open",
        // Raw control characters, in a value and in a key.
        "\"a\nb\"",
        "{\"\t\":1}",
        // Bytes that are not UTF-8: a stray byte, an overlong form, a
        // surrogate, a sequence cut short.
        "\"\xff\"",
        "\"\xc0\xaf\"",
        "\"\xed\xa0\x80\"",
        "\"\xe2\x82\"",
    };
    for (const std::string& text : refused) {
        const auto got = read(text);
        ASSERT_FALSE(got) << text;
        EXPECT_EQ(got.error().fault, ProtocolJsonFault::not_json) << text;
        // The library takes a NUL byte for the end of its input; this reader
        // refuses it as any other byte after the value.
        if (text.find('\0') == std::string::npos) {
            EXPECT_TRUE(json::parse(text, nullptr, false).is_discarded()) << text;
        }
    }
}

// Every shape is read whole and counted as it is read: lists of empty
// objects (the shape a callback parser walks again at the end of each),
// lists of lists, wide maps, long strings, nesting up to the bound.
TEST(ProtocolJson, CountsTheShapeOfWhatItReads) {
    struct Case {
        const char* name;
        std::string text;
        ProtocolJsonShape expected;
    };
    const std::string long_text(1 << 20, 'x');
    const std::vector<Case> cases{
        {"empty objects", "[" + repeated("{}", 330'000) + "]", {0, 330'001, 330'000, 1, 0, 2}},
        {"lists of lists", "[" + repeated("[[],[1]]", 100'000) + "]", {0, 400'001, 0, 300'001, 0, 3}},
        {"a wide map",
         "{" +
             [] {
                 std::string members;
                 for (int i = 0; i < 200'000; ++i) members += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":null";
                 return members;
             }() +
             "}",
         {0, 200'001, 1, 0, 0, 1}},
        {"long strings", "[\"" + long_text + "\",\"\\u00e9" + long_text + "\"]", {0, 3, 0, 1, 2, 1}},
        {"as deep as the bound", nested(130), {0, 130, 0, 130, 0, 130}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProtocolJsonShape shape;
        const auto got = read_protocol_json(c.text, {.max_depth = 130}, &shape);
        ASSERT_TRUE(got) << protocol_json_fault_text(got.error(), c.text.size(), {});
        EXPECT_EQ(shape.bytes, c.text.size());
        EXPECT_EQ(shape.values, c.expected.values);
        EXPECT_EQ(shape.objects, c.expected.objects);
        EXPECT_EQ(shape.arrays, c.expected.arrays);
        EXPECT_EQ(shape.strings, c.expected.strings);
        EXPECT_EQ(shape.deepest, c.expected.deepest);
    }
}

// Each bound holds exactly: a text at it reads, one past it does not, and
// the refusal says which bound and by how much it was set.
TEST(ProtocolJson, EachBoundHoldsExactly) {
    const std::string objects = "[" + repeated("{}", 999'999) + "]";  // a million values
    const std::string deep = nested(130);
    constexpr std::size_t any = std::numeric_limits<std::size_t>::max();
    struct Case {
        const char* name;
        std::string text;
        std::size_t max_bytes;
        std::size_t max_depth;
        std::size_t max_values;
        std::optional<ProtocolJsonFault> fault;
        std::string fault_text;
    };
    const std::vector<Case> cases{
        {"values at the bound", objects, any, 2, 1'000'000, std::nullopt, ""},
        {"values past the bound", objects, any, 2, 999'999, ProtocolJsonFault::too_many_values,
         "holds more than 999999 values"},
        {"depth at the bound", deep, any, 130, any, std::nullopt, ""},
        {"depth past the bound", deep, any, 129, any, ProtocolJsonFault::too_deep, "nests deeper than 129 levels"},
        // Refused before its end: a million levels cost no stack.
        {"a million levels", std::string(1'000'000, '['), any, 128, any, ProtocolJsonFault::too_deep,
         "nests deeper than 128 levels"},
        {"bytes at the bound", "\"abc\"", 5, 0, any, std::nullopt, ""},
        {"bytes past the bound", "\"abcd\"", 5, 0, any, ProtocolJsonFault::too_large,
         "takes 6 bytes, more than the 5 it may"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProtocolJsonBounds bounds{.max_bytes = c.max_bytes, .max_depth = c.max_depth, .max_values = c.max_values};
        const auto got = read_protocol_json(c.text, bounds);
        if (!c.fault) {
            EXPECT_TRUE(got) << protocol_json_fault_text(got.error(), c.text.size(), bounds);
            continue;
        }
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().fault, *c.fault);
        EXPECT_EQ(protocol_json_fault_text(got.error(), c.text.size(), bounds), c.fault_text);
    }
}

// A long reading looks at the stop and the deadline as it goes.
TEST(ProtocolJson, HeedsTheStopAndTheDeadline) {
    const std::string many = "[" + repeated("[]", 100'000) + "]";
    std::stop_source stop;
    stop.request_stop();
    auto got = read_protocol_json(many, {.max_depth = 2, .watch = {.stop = stop.get_token()}});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().fault, ProtocolJsonFault::stopped);
    EXPECT_LT(got.error().at, many.size());

    got = read_protocol_json(many, {.max_depth = 2, .watch = {.deadline = Deadline::after(std::chrono::seconds(0))}});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().fault, ProtocolJsonFault::timed_out);

    const std::stop_source not_stopped;
    EXPECT_TRUE(read_protocol_json(many, {.max_depth = 2, .watch = {.stop = not_stopped.get_token()}}));
}

}  // namespace
}  // namespace installer_commons::base
