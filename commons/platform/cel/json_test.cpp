/*
 * Exercises both JSON conversions, in large part through whole expressions that are parsed,
 * evaluated and then turned into JSON. Successful results are compared as compact dumped text,
 * failures by their error kind and in places by their message. The limit tests use values that are
 * small in memory because they share parts, yet large once written out as JSON. A last test sends
 * JSON through both directions and compares it with the original.
 */
#include "commons/platform/cel/json.h"

#include "commons/platform/cel/evaluator.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace installer_commons::platform::cel {
namespace {

using nlohmann::json;

// Errors from parsing, evaluation and conversion all come back through the same result, so a test
// of a failed conversion has to look at the error kind too. The activation holds an empty map, so
// the expressions bring their own data.
std::expected<json, CelError> result_json(const std::string& expression) {
    auto parsed = Expression::parse(expression);
    if (!parsed) return std::unexpected(parsed.error());
    auto value = evaluate(*parsed, Activation(Value::map({})));
    if (!value) return std::unexpected(value.error());
    return value_to_json(*value);
}

// Zero belongs with the uints. The value under "big" is the largest uint64, which no int64 holds,
// so reading it back intact shows that it did not pass through a signed type or a double.
TEST(CelJson, NumbersBindBySign) {
    const auto data =
        value_from_json(json::parse(R"({"u": 5, "z": 0, "i": -5, "d": 1.5, "big": 18446744073709551615})"));
    ASSERT_TRUE(data.has_value());
    const Map& m = data->as_map();
    EXPECT_EQ(m.at(Value::string("u")).kind(), ValueKind::uint64);
    EXPECT_EQ(m.at(Value::string("z")).kind(), ValueKind::uint64);
    EXPECT_EQ(m.at(Value::string("i")).kind(), ValueKind::int64);
    EXPECT_EQ(m.at(Value::string("d")).kind(), ValueKind::double_);
    EXPECT_EQ(m.at(Value::string("big")).as_uint(), 18446744073709551615u);
    // Integers built in code as signed still bind by sign.
    EXPECT_EQ(value_from_json(json(std::int64_t{7}))->kind(), ValueKind::uint64);
}

// The library's default object keeps its keys sorted as text, so the expected strings list members
// in that order and not in the order of the expression: "-1" comes before "2", then "k", then
// "true".
TEST(CelJson, ResultsConvertByTheTable) {
    struct Case {
        const char* expression;
        const char* expected;
    };
    const Case cases[] = {
        {"null", "null"},
        {"[true, false]", "[true,false]"},
        {"[-1, 2u, 1.5]", "[-1,2,1.5]"},
        {"[1.0 / 0.0, -1.0 / 0.0, double('nan')]", "[null,null,null]"},
        {"'text'", R"("text")"},
        {"b'hello'", R"("aGVsbG8=")"},
        {"[b'', b'h', b'he', b'\\xff\\xfe\\xfd']", R"(["","aA==","aGU=","//79"])"},
        {"timestamp('2024-05-01T10:00:00.120+02:00')", R"("2024-05-01T08:00:00.12Z")"},
        {"duration('1.5s')", "1500000000"},
        {"-duration('1ns')", "-1"},
        {"[{'a': 1}, {'b': [2]}]", R"([{"a":1},{"b":[2]}])"},
        {"{2: 'x', -1: 'y', true: 'z', 'k': 3u}", R"({"-1":"y","2":"x","k":3,"true":"z"})"},
        {"{'b': 1, 'a': 2}", R"({"a":2,"b":1})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expression);
        auto converted = result_json(c.expression);
        ASSERT_TRUE(converted.has_value()) << converted.error().message;
        EXPECT_EQ(converted->dump(), c.expected);
    }
}

// Checking for `not_convertible` tells a refused conversion from an expression that failed to
// parse.
TEST(CelJson, SomeValuesHaveNoJsonForm) {
    const char* cases[] = {
        "int", "[type(1)]",
        "{1: 'a', '1': 'b'}",  // keys collide as text
    };
    for (const char* expression : cases) {
        SCOPED_TRACE(expression);
        auto converted = result_json(expression);
        ASSERT_FALSE(converted.has_value());
        EXPECT_EQ(converted.error().kind, CelErrorKind::not_convertible) << converted.error().message;
    }
}

// Each element is charged 1 MiB for its text plus 80 bytes, so the default 64 MiB runs out at the
// 64th element, long before the bound on the number of values could matter.
TEST(CelJson, SharedTextCannotBlowUpTheJsonForm) {
    // 60000 elements sharing one 1 MiB string cost little as a value, but
    // would be 60 GiB of JSON.
    auto data = value_from_json(json{{"s", std::string(1 << 20, 'x')}, {"l", std::vector<int>(60000, 0)}});
    ASSERT_TRUE(data.has_value());
    auto parsed = Expression::parse("data.l.map(x, data.s)");
    ASSERT_TRUE(parsed.has_value());
    auto value = evaluate(*parsed, Activation(*data));
    ASSERT_TRUE(value.has_value()) << value.error().message;
    auto converted = value_to_json(*value);
    ASSERT_FALSE(converted.has_value());
    EXPECT_EQ(converted.error().kind, CelErrorKind::limit_exceeded);
    EXPECT_EQ(converted.error().message, "value too large for JSON");
}

// The shared list stands for 1 + 10 + 100 = 111 values, and a hundred references with the lists
// around them make 11111. That passes the default bound and fails one of 1000.
TEST(CelJson, ValuesAreCountedEitherWay) {
    // Ten times ten references to one list of a hundred: a few hundred
    // bytes of value, ten thousand values of JSON. A bound of a thousand shows
    // what the default of a million does for a thousand times as many.
    std::string numbers = "[0";
    for (int i = 1; i < 10; ++i) numbers += ", " + std::to_string(i);
    numbers += "]";
    auto parsed = Expression::parse("[" + numbers + ".map(x, " + numbers + ")].map(l, " + numbers + ".map(x, " +
                                    numbers + ".map(y, l)))[0]");
    ASSERT_TRUE(parsed.has_value());
    auto value = evaluate(*parsed, Activation(Value::map({})));
    ASSERT_TRUE(value.has_value()) << value.error().message;
    ASSERT_TRUE(value_to_json(*value).has_value());
    auto converted = value_to_json(*value, 512, std::size_t{64} << 20, nullptr, 1000);
    ASSERT_FALSE(converted.has_value());
    EXPECT_EQ(converted.error().kind, CelErrorKind::limit_exceeded);
    EXPECT_EQ(converted.error().message, "value holds more than 1000 values");

    // The array itself counts as a value: 1000 elements make 1001 and fail, while 999 make exactly
    // 1000 and pass.
    auto bound = value_from_json(json(std::vector<int>(1000, 0)), 512, 1000);
    ASSERT_FALSE(bound.has_value());
    EXPECT_EQ(bound.error().message, "JSON value holds more than 1000 values");
    EXPECT_TRUE(value_from_json(json(std::vector<int>(999, 0)), 512, 1000).has_value());
}

// Works because each JSON type used here has a value kind that converts back to it, including the
// empty array and the empty object. A timestamp, by contrast, would come back as a plain string.
TEST(CelJson, BoundDataRoundTrips) {
    const json data = json::parse(R"({"a": [1, -2, 2.5, "s", null, true, {"b": {}}], "c": []})");
    auto value = value_from_json(data);
    ASSERT_TRUE(value.has_value());
    auto back = value_to_json(*value);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, data);
}

}  // namespace
}  // namespace installer_commons::platform::cel
