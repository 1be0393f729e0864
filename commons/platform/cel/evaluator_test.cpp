// Conformance table: expression, `data` as JSON, and the expected value
// (written as an expression of its own, compared kind by kind) or error kind.

#include "commons/platform/cel/evaluator.h"

#include "commons/platform/cel/json.h"

#include <cmath>
#include <variant>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace installer_commons::platform::cel {
namespace {

struct Case {
    const char* expression;
    const char* data;  // JSON
    std::variant<const char*, CelErrorKind> expected;
};

// Same kinds all the way down (1 and 1u differ here), values equal.
bool identical(const Value& a, const Value& b) {
    if (a.kind() != b.kind()) return false;
    if (a.is(ValueKind::double_) && std::isnan(a.as_double())) return std::isnan(b.as_double());
    if (a.is(ValueKind::list)) {
        if (a.as_list().size() != b.as_list().size()) return false;
        for (std::size_t i = 0; i < a.as_list().size(); ++i)
            if (!identical(a.as_list()[i], b.as_list()[i])) return false;
        return true;
    }
    if (a.is(ValueKind::map)) {
        if (a.as_map().size() != b.as_map().size()) return false;
        for (auto ia = a.as_map().begin(), ib = b.as_map().begin(); ia != a.as_map().end(); ++ia, ++ib)
            if (!identical(ia->first, ib->first) || !identical(ia->second, ib->second)) return false;
        return true;
    }
    return equals(a, b);
}

std::expected<Value, CelError> run(std::string_view expression, std::string_view data_json) {
    auto parsed = Expression::parse(expression);
    if (!parsed) return std::unexpected(parsed.error());
    auto data = value_from_json(nlohmann::json::parse(data_json));
    if (!data) return std::unexpected(data.error());
    return evaluate(*parsed, Activation(*data));
}

void check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expression);
        const auto actual = run(c.expression, c.data);
        if (const auto* kind = std::get_if<CelErrorKind>(&c.expected)) {
            ASSERT_FALSE(actual.has_value()) << "got " << debug_string(*actual);
            EXPECT_EQ(to_string(actual.error().kind), to_string(*kind)) << actual.error().message;
            continue;
        }
        const auto expected = run(std::get<const char*>(c.expected), "{}");
        ASSERT_TRUE(expected.has_value()) << "expected form fails: " << expected.error().message;
        ASSERT_TRUE(actual.has_value()) << actual.error().message;
        EXPECT_TRUE(identical(*actual, *expected))
            << "got " << debug_string(*actual) << ", expected " << debug_string(*expected);
    }
}

constexpr auto syntax = CelErrorKind::syntax;
constexpr auto undeclared = CelErrorKind::undeclared_reference;
constexpr auto no_overload = CelErrorKind::no_matching_overload;
constexpr auto no_key = CelErrorKind::no_such_key;
constexpr auto out_of_range = CelErrorKind::index_out_of_range;
constexpr auto by_zero = CelErrorKind::division_by_zero;
constexpr auto overflow = CelErrorKind::overflow;
constexpr auto invalid = CelErrorKind::invalid_argument;

TEST(CelConformance, Literals) {
    check({
        {"42", "{}", "42"},
        {"0x2A", "{}", "42"},
        {"0x2Au", "{}", "42u"},
        {"42u", "{}", "42u"},
        {"-9223372036854775808", "{}", "-9223372036854775807 - 1"},
        {"9223372036854775808", "{}", syntax},
        {"18446744073709551615u", "{}", "uint('18446744073709551615')"},
        {"18446744073709551616u", "{}", syntax},
        {"1.5", "{}", "3.0 / 2.0"},
        {"1e3", "{}", "1000.0"},
        {"2.5e-1", "{}", "0.25"},
        {"-0.5", "{}", "0.0 - 0.5"},
        {"'single'", "{}", "\"single\""},
        {"'''tri\nple'''", "{}", "\"tri\\nple\""},
        {"\"\"\"a \"quoted\" word\"\"\"", "{}", "'a \"quoted\" word'"},
        {"r'\\n'", "{}", "'\\\\n'"},
        {"R\"\\d+\"", "{}", "'\\\\d+'"},
        {"'\\a\\b\\f\\n\\r\\t\\v\\\\\\?\\'\\\"\\`'", "{}",
         "'\\x07\\x08\\x0c\\x0a\\x0d\\x09\\x0b\\x5c?\\x27\\x22\\x60'"},
        {"'\\u00e9\\U0001F600\\303'", "{}", "'é😀Ã'"},
        {"size(b'\\303\\xff')", "{}", "2"},
        {"b'abc' == bytes('abc')", "{}", "true"},
        {"rb'\\x00'", "{}", "b'\\\\x00'"},
        {"'\\ud800'", "{}", syntax},
        {"'\\q'", "{}", syntax},
        {"'unterminated", "{}", syntax},
        {"'line\nbreak'", "{}", syntax},
        {"true", "{}", "!false"},
        {"null", "{}", "null"},
        {"[1, 'a', [2u],]", "{}", "[1, \"a\", [2u]]"},
        {"{'a': 1, 2: 'b', true: null,}", "{}", "{true: null, 2: 'b', 'a': 1}"},
        {"{'a': 1, 'a': 2}", "{}", invalid},
        {"{1: 'x', 1u: 'y'}", "{}", invalid},
        {"{1.5: 'x'}", "{}", invalid},
        {"1 // a comment\n + 1", "{}", "2"},
    });
}

TEST(CelConformance, Arithmetic) {
    check({
        {"1 + 2 * 3", "{}", "7"},
        {"(1 + 2) * 3", "{}", "9"},
        {"7 / 2", "{}", "3"},
        {"-7 / 2", "{}", "-3"},
        {"7 % 3", "{}", "1"},
        {"-7 % 3", "{}", "-1"},
        {"7u / 2u", "{}", "3u"},
        {"7u % 4u", "{}", "3u"},
        {"3u * 4u - 2u", "{}", "10u"},
        {"1.5 * 2.0 - 0.5", "{}", "2.5"},
        {"1.0 / 0.0", "{}", "double('inf')"},
        {"-(1)", "{}", "-1"},
        {"--1", "{}", "1"},
        {"-(-1.5)", "{}", "1.5"},
        {"1 + 1u", "{}", no_overload},
        {"1 + 1.0", "{}", no_overload},
        {"1u - 2u", "{}", overflow},
        {"9223372036854775807 + 1", "{}", overflow},
        {"-9223372036854775807 - 2", "{}", overflow},
        {"4611686018427387904 * 2", "{}", overflow},
        {"-9223372036854775808 / -1", "{}", overflow},
        {"-(-9223372036854775807 - 1)", "{}", overflow},
        {"18446744073709551615u + 1u", "{}", overflow},
        {"1 / 0", "{}", by_zero},
        {"1 % 0", "{}", by_zero},
        {"1u / 0u", "{}", by_zero},
        {"1.5 % 1.0", "{}", no_overload},
        {"-1u", "{}", no_overload},
        {"'a' + 'b' + \"c\"", "{}", "'abc'"},
        {"b'a' + b'b'", "{}", "b'ab'"},
        {"[1] + [2, 3]", "{}", "[1, 2, 3]"},
        {"'a' + 1", "{}", no_overload},
        {"'a' - 'b'", "{}", no_overload},
        {"data.n + 1u", R"({"n": 5})", "6u"},
        {"data.n + 1", R"({"n": 5})", no_overload},
        {"data.n - 1", R"({"n": -5})", "-6"},
        {"data.n * 2.0", R"({"n": 1.5})", "3.0"},
    });
}

TEST(CelConformance, Comparisons) {
    check({
        {"1 == 1", "{}", "true"},
        {"1 == 1u", "{}", "true"},
        {"1 == 1.0", "{}", "true"},
        {"1u != 2.0", "{}", "true"},
        {"-1 < 0u", "{}", "true"},
        {"9007199254740993 > 9007199254740992.0", "{}", "true"},
        {"18446744073709551615u > 1e19", "{}", "true"},
        {"2 <= 2", "{}", "true"},
        {"3 >= 4", "{}", "false"},
        {"2.5 > 2", "{}", "true"},
        {"double('nan') == double('nan')", "{}", "false"},
        {"double('nan') < 1.0", "{}", "false"},
        {"'a' < 'b'", "{}", "true"},
        {"'abc' >= 'abd'", "{}", "false"},
        {"b'\\x01' < b'\\x02'", "{}", "true"},
        {"false < true", "{}", "true"},
        {"'1' == 1", "{}", "false"},
        {"null == null", "{}", "true"},
        {"null != 0", "{}", "true"},
        {"[1, 2] == [1, 2u]", "{}", "true"},
        {"[1, 2] == [2, 1]", "{}", "false"},
        {"[1, 'a'] == [1, 2]", "{}", "false"},
        {"{'a': 1, 'b': 2} == {'b': 2, 'a': 1}", "{}", "true"},
        {"{'a': 1} == {'a': 2}", "{}", "false"},
        {"1 < 'a'", "{}", no_overload},
        {"[1] < [2]", "{}", no_overload},
        {"null < null", "{}", no_overload},
        {"type(1) == int", "{}", "true"},
        {"data.n == 5", R"({"n": 5})", "true"},
        {"data.n > 0", R"({"n": 5})", "true"},
        {"data.n < 0", R"({"n": -5})", "true"},
        {"data.n == 1.5", R"({"n": 1.5})", "true"},
        {"1 in [1, 2]", "{}", "true"},
        {"3 in [1, 2]", "{}", "false"},
        {"1u in [1, 2]", "{}", "true"},
        {"'a' in {'a': 1}", "{}", "true"},
        {"'b' in {'a': 1}", "{}", "false"},
        {"1 in {1u: 'x'}", "{}", "true"},
        {"1.0 in {1: 'x'}", "{}", "true"},
        {"'a' in 'abc'", "{}", no_overload},
        {"[1] in {1: 2}", "{}", no_overload},
    });
}

TEST(CelConformance, LogicAndConditional) {
    check({
        {"true && false", "{}", "false"},
        {"true || false", "{}", "true"},
        {"!true", "{}", "false"},
        {"!!true", "{}", "true"},
        {"false && data.missing", "{}", "false"},
        {"data.missing && false", "{}", "false"},
        {"true || data.missing", "{}", "true"},
        {"data.missing || true", "{}", "true"},
        {"data.missing || false", "{}", no_key},
        {"true && data.missing", "{}", no_key},
        {"1 && false", "{}", "false"},
        {"1 && true", "{}", no_overload},
        {"1 || 2", "{}", no_overload},
        {"!1", "{}", no_overload},
        {"false && undefined_name", "{}", "false"},
        {"true && undefined_name", "{}", undeclared},
        {"a || b || c || true", "{}", "true"},
        {"true ? 1 : 2", "{}", "1"},
        {"false ? 1 : 2", "{}", "2"},
        {"true ? 1 : data.missing", "{}", "1"},
        {"false ? 1 : true ? 2 : 3", "{}", "2"},
        {"1 ? 2 : 3", "{}", no_overload},
        {"1 < 2 && 2 < 3 || false", "{}", "true"},
        {"1 + 2 == 3 ? 'y' : 'n'", "{}", "'y'"},
    });
}

TEST(CelConformance, MembersAndIndexes) {
    const char* data = R"({"a": {"b": [10, 20, {"c": "deep"}]}, "list": [1, 2, 3], "m": {"k": "v", "1": "one"}})";
    check({
        {"data.a.b[0]", data, "10u"},
        {"data.a.b[2].c", data, "'deep'"},
        {"data['a']['b'][1u]", data, "20u"},
        {"data.list[1.0]", data, "2u"},
        {"data.list[3]", data, out_of_range},
        {"data.list[-1]", data, out_of_range},
        {"data.list[1.5]", data, no_overload},
        {"data.list['0']", data, no_overload},
        {"data.m['1']", data, "'one'"},
        {"data.m[1]", data, no_key},
        {"data.nokey", data, no_key},
        {"data.list.x", data, no_overload},
        {".data.m.k", data, "'v'"},
        {"{1: 'a'}[1u]", "{}", "'a'"},
        {"{'x': {'y': 1}}.x.y", "{}", "1"},
        {"[[1, 2], [3]][0][1]", "{}", "2"},
        {"has(data.a)", data, "true"},
        {"has(data.nokey)", data, "false"},
        {"has(data.a.b)", data, "true"},
        {"has(data.list.x)", data, no_overload},
        {"has(data.nokey.x)", data, no_key},
        {"has(data)", data, syntax},
        {"data", "null", "null"},
        {"data", R"([1, -1, 1.5, "s", true, null])", "[1u, -1, 1.5, 's', true, null]"},
    });
}

TEST(CelConformance, Macros) {
    const char* data =
        R"({"items": [1, 2, 3], "m": {"a": 1, "b": 2}, "users": [{"name": "x", "admin": true}, {"name": "y", "admin": false}]})";
    check({
        {"data.items.all(x, x > 0)", data, "true"},
        {"data.items.all(x, x > 1)", data, "false"},
        {"[].all(x, x > 0)", data, "true"},
        {"data.items.exists(x, x == 2)", data, "true"},
        {"data.items.exists(x, x == 9)", data, "false"},
        {"[].exists(x, true)", data, "false"},
        {"data.items.exists_one(x, x > 2)", data, "true"},
        {"data.items.exists_one(x, x > 1)", data, "false"},
        {"data.items.map(x, x * 2u)", data, "[2u, 4u, 6u]"},
        {"data.items.map(x, x > 1u, x * 10u)", data, "[20u, 30u]"},
        {"data.items.filter(x, x % 2u == 1u)", data, "[1u, 3u]"},
        {"data.m.map(k, k)", data, "['a', 'b']"},
        {"data.m.all(k, data.m[k] > 0)", data, "true"},
        {"data.m.filter(k, data.m[k] == 2)", data, "['b']"},
        {"data.users.filter(u, u.admin).map(u, u.name)", data, "['x']"},
        {"data.users.exists(u, u.name == 'y' && !u.admin)", data, "true"},
        {"[[1, 2], [3]].map(l, l.map(x, x + 1))", data, "[[2, 3], [4]]"},
        {"[1, 2].map(x, [3, 4].map(x, x))", data, "[[3, 4], [3, 4]]"},
        {"[1, 2].map(data, data + 1)", data, "[2, 3]"},
        {"[1, 2].map(x, .data.items[0])", data, "[1u, 1u]"},
        // Errors are absorbed by a decisive element, in any order.
        {"[0, 1].all(x, 1 / x > 1)", data, "false"},
        {"[1, 0].exists(x, 1 / x == 1)", data, "true"},
        {"[0, 2].all(x, 1 / x == 0)", data, by_zero},
        {"[0, 2].exists(x, 1 / x == 1)", data, by_zero},
        {"[1, 2].all(x, x)", data, no_overload},
        {"[0, 1].exists_one(x, 1 / x == 1)", data, by_zero},
        {"[1].map(x, 1 / 0)", data, by_zero},
        {"[1].filter(x, 1)", data, no_overload},
        {"1.all(x, true)", data, no_overload},
        {"data.items.all(1, true)", data, syntax},
        {"data.items.map(x.y, x)", data, syntax},
        {"x", data, undeclared},
        {"[1].map(x, x) + [x]", data, undeclared},
    });
}

TEST(CelConformance, StringFunctions) {
    check({
        {"size('héllo')", "{}", "5"},
        {"'héllo'.size()", "{}", "5"},
        {"size(b'h\\xc3\\xa9')", "{}", "3"},
        {"size([1, 2])", "{}", "2"},
        {"size({'a': 1})", "{}", "1"},
        {"size(1)", "{}", no_overload},
        {"'hello'.contains('ell')", "{}", "true"},
        {"'hello'.contains('')", "{}", "true"},
        {"'hello'.contains('xyz')", "{}", "false"},
        {"'hello'.startsWith('he')", "{}", "true"},
        {"'hello'.startsWith('lo')", "{}", "false"},
        {"'hello'.endsWith('lo')", "{}", "true"},
        {"'hello'.endsWith(1)", "{}", no_overload},
        {"contains('hello', 'e')", "{}", no_overload},
        {"'hello'.matches('^h.*o$')", "{}", "true"},
        {"'hello'.matches('ell')", "{}", "true"},
        {"matches('hello', '^e')", "{}", "false"},
        {"'a1b2'.matches('[0-9]+')", "{}", "true"},
        {"'ÿ'.matches('^.$')", "{}", "true"},
        {"'x'.matches('(')", "{}", invalid},
        {"'x'.matches('a{1001}')", "{}", invalid},
        {"data.host.endsWith('.example.org')", R"({"host": "a.example.org"})", "true"},
    });
}

TEST(CelConformance, Conversions) {
    check({
        {"int(5u)", "{}", "5"},
        {"int(-2.9)", "{}", "-2"},
        {"int('-42')", "{}", "-42"},
        {"int('+7')", "{}", "7"},
        {"int(' 7')", "{}", invalid},
        {"int('0x10')", "{}", invalid},
        {"int(18446744073709551615u)", "{}", overflow},
        {"int(1e19)", "{}", overflow},
        // The conversion's range is open at both ends.
        {"int(-9223372036854775808.0)", "{}", overflow},
        {"int(9223372036854775807.0)", "{}", overflow},
        {"int(-9223372036854774784.0)", "{}", "-9223372036854774784"},
        {"int(double('nan'))", "{}", overflow},
        {"int(timestamp('1970-01-01T00:01:00Z'))", "{}", "60"},
        {"int('a')", "{}", invalid},
        {"uint(5)", "{}", "5u"},
        {"uint(-1)", "{}", overflow},
        {"uint(2.7)", "{}", "2u"},
        {"uint(-1.0)", "{}", overflow},
        {"uint('18446744073709551615')", "{}", "18446744073709551615u"},
        {"uint('-1')", "{}", invalid},
        {"double(3)", "{}", "3.0"},
        {"double(3u)", "{}", "3.0"},
        {"double('2.5e1')", "{}", "25.0"},
        {"double('x')", "{}", invalid},
        {"string(1)", "{}", "'1'"},
        {"string(2u)", "{}", "'2'"},
        {"string(1.5)", "{}", "'1.5'"},
        {"string(true)", "{}", "'true'"},
        {"string(b'ok')", "{}", "'ok'"},
        {"string(b'\\xff')", "{}", invalid},
        {"string(timestamp('2024-05-01T10:00:00.500+02:00'))", "{}", "'2024-05-01T08:00:00.5Z'"},
        {"string(duration('1h1.5s'))", "{}", "'3601.5s'"},
        {"string([1])", "{}", no_overload},
        {"bytes('é')", "{}", "b'\\xc3\\xa9'"},
        {"bool('true')", "{}", "true"},
        {"bool('F')", "{}", "false"},
        {"bool('yes')", "{}", invalid},
        {"dyn(1) == 1", "{}", "true"},
        {"type(1u)", "{}", "uint"},
        {"type('a') == string", "{}", "true"},
        {"type(null)", "{}", "null_type"},
        {"type([]) == list && type({}) == map", "{}", "true"},
        {"type(b'') == bytes && type(1.0) == double && type(true) == bool", "{}", "true"},
        {"type(int)", "{}", "type"},
        {"type(timestamp('2024-01-01T00:00:00Z')) == google.protobuf.Timestamp", "{}", "true"},
        {"type(duration('1s')) == google.protobuf.Duration", "{}", "true"},
        {"type(data.n)", R"({"n": 5})", "uint"},
        {"type(data.n)", R"({"n": -5})", "int"},
        {"type(data.n)", R"({"n": 1.5})", "double"},
        {"type(data.n)", R"({"n": 5.0})", "double"},
        {"int(data.n) + 1", R"({"n": 5})", "6"},
    });
}

TEST(CelConformance, TimestampsAndDurations) {
    const char* t = "timestamp('2024-02-29T23:30:15.250Z')";
    auto with = [&](const char* suffix) { return std::string(t) + suffix; };
    const std::string year = with(".getFullYear()"), month = with(".getMonth()"), date = with(".getDate()"),
                      dom = with(".getDayOfMonth()"), dow = with(".getDayOfWeek()"), doy = with(".getDayOfYear()"),
                      hours = with(".getHours()"), minutes = with(".getMinutes()"), seconds = with(".getSeconds()"),
                      millis = with(".getMilliseconds()"), hours_east = with(".getHours('+02:00')"),
                      date_east = with(".getDate('+02:00')"), dow_west = with(".getDayOfWeek('-23:59')"),
                      bad_zone = with(".getHours('Europe/Paris')"), utc = with(".getHours('UTC')");
    check({
        {year.c_str(), "{}", "2024"},
        {month.c_str(), "{}", "1"},
        {date.c_str(), "{}", "29"},
        {dom.c_str(), "{}", "28"},
        {dow.c_str(), "{}", "4"},
        {doy.c_str(), "{}", "59"},
        {hours.c_str(), "{}", "23"},
        {minutes.c_str(), "{}", "30"},
        {seconds.c_str(), "{}", "15"},
        {millis.c_str(), "{}", "250"},
        {hours_east.c_str(), "{}", "1"},
        {date_east.c_str(), "{}", "1"},
        {dow_west.c_str(), "{}", "3"},
        {utc.c_str(), "{}", "23"},
        {bad_zone.c_str(), "{}", invalid},
        {"timestamp('1969-12-31T23:59:59Z').getDayOfWeek()", "{}", "3"},
        {"timestamp('0001-01-01T00:00:00Z').getFullYear()", "{}", "1"},
        {"timestamp('2023-02-29T00:00:00Z')", "{}", invalid},
        {"timestamp('2024-01-01 00:00:00Z')", "{}", invalid},
        {"timestamp('2024-01-01T00:00:00')", "{}", invalid},
        {"timestamp(0) == timestamp('1970-01-01T00:00:00Z')", "{}", "true"},
        {"timestamp('2024-01-01T00:00:00Z') + duration('36h')", "{}", "timestamp('2024-01-02T12:00:00Z')"},
        {"duration('1m') + timestamp('2024-01-01T00:00:00Z')", "{}", "timestamp('2024-01-01T00:01:00Z')"},
        {"timestamp('2024-01-01T00:00:00Z') - duration('1ns')", "{}", "timestamp('2023-12-31T23:59:59.999999999Z')"},
        {"timestamp('2024-01-02T00:00:00Z') - timestamp('2024-01-01T00:00:00Z')", "{}", "duration('24h')"},
        {"timestamp('9999-12-31T23:59:59Z') + duration('1s')", "{}", overflow},
        {"timestamp('2024-01-01T00:00:00Z') < timestamp('2024-01-01T00:00:00.1Z')", "{}", "true"},
        {"timestamp('2024-01-01T00:00:00Z') == timestamp('2024-01-01T01:00:00+01:00')", "{}", "true"},
        {"duration('1h30m') == duration('90m')", "{}", "true"},
        {"duration('1.5h').getMinutes()", "{}", "90"},
        // The milliseconds within the second, not the whole duration.
        {"duration('-1.5s').getMilliseconds()", "{}", "-500"},
        {"duration('1.234s').getMilliseconds()", "{}", "234"},
        {"duration('61.5s').getSeconds()", "{}", "61"},
        {"duration('-90m').getHours()", "{}", "-1"},
        {"duration('3h').getHours()", "{}", "3"},
        {"duration('61s').getSeconds()", "{}", "61"},
        {"duration('1ms') + duration('500us') + duration('250ns')", "{}", "duration('0.00150025s')"},
        {"duration('2s') - duration('3s')", "{}", "-duration('1s')"},
        {"duration('1s') > duration('999ms')", "{}", "true"},
        {"duration('0')", "{}", "duration('0s')"},
        {"duration('1d')", "{}", invalid},
        {"duration('')", "{}", invalid},
        {"duration('100000000h')", "{}", overflow},
        // Durations span what int64 nanoseconds hold (about ±292 years).
        {"duration('2562048h')", "{}", overflow},
        {"duration('2562047h')", "{}", "duration('9223369200s')"},
        {"duration('9223372036.854775807s') + duration('1ns')", "{}", overflow},
        {"-duration('-9223372036.854775808s')", "{}", overflow},
        {"timestamp('9999-12-31T23:59:59Z') - timestamp('0001-01-01T00:00:00Z')", "{}", overflow},
        {"timestamp('2262-01-01T00:00:00Z') - timestamp('1970-01-01T00:00:00Z')", "{}", "duration('9214646400s')"},
        {"duration('1s').getDayOfWeek()", "{}", no_overload},
        {"timestamp('2024-01-01T00:00:00Z') + timestamp('2024-01-01T00:00:00Z')", "{}", no_overload},
    });
}

TEST(CelConformance, ReservedWordsNameFieldsAndFloatsNeedNoLeadingDigit) {
    check({
        {"data.namespace", R"({"namespace": "kube-system"})", "'kube-system'"},
        {"data.package.as", R"({"package": {"as": "x"}})", "'x'"},
        {"has(data.namespace)", R"({"namespace": "x"})", "true"},
        {"{'let': 2}.let", "{}", "2"},
        {"data.namespace()", "{}", undeclared},
        {".5", "{}", "0.5"},
        {".5 + .25", "{}", "0.75"},
        {".5e1", "{}", "5.0"},
        {"-.5", "{}", "-0.5"},
        {"[.5][0]", "{}", "0.5"},
    });
}

TEST(CelConformance, UndeclaredNamesCarryTheName) {
    struct NameCase {
        const char* expression;
        const char* name;
    };
    const NameCase cases[] = {
        {"adminUser.name", "adminUser"},
        {"foo(data.x)", "foo"},
        {"data.x.lowerAscii()", "lowerAscii"},
        {"data.size() + bar", "bar"},
        {"[1].map(x, y)", "y"},
        {".x", "x"},
        {"[1].map(x, .x)", "x"},
        {"google.protobuf.Any", "google"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expression);
        auto result = run(c.expression, "{}");
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, CelErrorKind::undeclared_reference) << result.error().message;
        EXPECT_EQ(result.error().name, c.name);
    }
}

TEST(CelConformance, UnboundDataIsUndeclared) {
    auto parsed = Expression::parse("data.a");
    ASSERT_TRUE(parsed.has_value());
    auto result = evaluate(*parsed, Activation());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, CelErrorKind::undeclared_reference);
    EXPECT_EQ(result.error().name, "data");
}

}  // namespace
}  // namespace installer_commons::platform::cel
