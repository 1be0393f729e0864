// Conformance table: expression, `data` as JSON, and the expected value
// (stated literally, compared kind by kind) or error kind.

#include "commons/platform/cel/evaluator.h"

#include "commons/platform/cel/json.h"

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <utility>
#include <variant>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace installer_commons::platform::cel {
namespace {

// Runs small CEL expressions end to end and checks what comes out. A table test passes its rows to
// `check`, which calls `run` to parse the expression, turn the JSON text into a `Value` and
// evaluate, then compares the outcome by error kind or through `identical`. The tests after the
// big tables call `run` or `evaluate` themselves, because they also look at the error's message or
// name, which `check` does not compare. Rows share no state: each one parses and evaluates from
// scratch, so they can be added or reordered freely.
struct ConformanceCase {
    // The row borrows its text. A literal lives for the whole program, but text built at run time
    // has to stay alive and unchanged until `check` returns.
    const char* expression;
    const char* data;  // JSON
    // The alternative held decides what counts as success: a `Value` demands a result, a
    // `CelErrorKind` demands a failure. `Value()` is the null value, so a row with it expects an
    // evaluation that yields null, not an absent result.
    std::variant<Value, CelErrorKind> expected;
};

// Expected values, written out so that a wrong answer of the evaluator
// cannot also be the expected one.
Value i(std::int64_t v) { return Value::int64(v); }
Value u(std::uint64_t v) { return Value::uint64(v); }
Value f(double v) { return Value::double_(v); }
Value b(bool v) { return Value::boolean(v); }
Value str(std::string v) { return Value::string(std::move(v)); }
Value bytes(std::string v) { return Value::bytes(std::move(v)); }
Value list(std::initializer_list<Value> elements) { return Value::list(List(elements)); }
Value map(std::initializer_list<std::pair<Value, Value>> entries) {
    Map out;
    // The entries of an initializer list are const, so keys and values are copied. The order
    // written here need not match the order in the expression.
    for (const auto& [key, value] : entries) out.emplace(key, value);
    return Value::map(std::move(out));
}
// `nanos` counts forward from `seconds`, so one nanosecond before second 1704067200 is written as
// {1704067199, 999999999}.
Value timestamp(std::int64_t seconds, std::int32_t nanos = 0) { return Value::timestamp({seconds, nanos}); }
Value duration(std::int64_t seconds, std::int32_t nanos = 0) { return Value::duration({seconds, nanos}); }
Value type(std::string name) { return Value::type(std::move(name)); }

// Same kinds all the way down (1 and 1u differ here), values equal.
bool identical(const Value& a, const Value& b) {
    // The kinds are compared before any accessor is called, so below this line both sides hold the
    // kind that is read. It also keeps `equals` from accepting numbers of different kinds.
    if (a.kind() != b.kind()) return false;
    // NaN is unequal to itself, so `equals` could not confirm an expected NaN. Two NaNs count as
    // identical here.
    if (a.is(ValueKind::double_) && std::isnan(a.as_double())) return std::isnan(b.as_double());
    if (a.is(ValueKind::list)) {
        // Equal sizes are established first, so that the index taken from `a` is also in bounds
        // for `b`.
        if (a.as_list().size() != b.as_list().size()) return false;
        for (std::size_t i = 0; i < a.as_list().size(); ++i)
            if (!identical(a.as_list()[i], b.as_list()[i])) return false;
        return true;
    }
    if (a.is(ValueKind::map)) {
        if (a.as_map().size() != b.as_map().size()) return false;
        // Both maps are walked in step and only `ia` is tested against the end, which is sound
        // because the sizes match. Entries pair up by position, so this needs a `Map` whose
        // iteration order does not depend on insertion: the mixed-key row in Literals inserts 'a',
        // 2, true on one side and true, 2, 'a' on the other.
        for (auto ia = a.as_map().begin(), ib = b.as_map().begin(); ia != a.as_map().end(); ++ia, ++ib)
            if (!identical(ia->first, ib->first) || !identical(ia->second, ib->second)) return false;
        return true;
    }
    return equals(a, b);
}

// Failures of parsing, JSON conversion and evaluation all come back through the same return type,
// so a table can mix `syntax` rows with evaluation errors. Parsing goes first, so a syntax error
// returns before `data_json` is read. Malformed JSON is different: nlohmann's `parse` throws, and
// the test then fails with an exception instead of a `CelError`.
std::expected<Value, CelError> run(std::string_view expression, std::string_view data_json) {
    auto parsed = Expression::parse(expression);
    if (!parsed) return std::unexpected(parsed.error());
    auto data = value_from_json(nlohmann::json::parse(data_json));
    if (!data) return std::unexpected(data.error());
    // Limits, stop token and deadline keep their defaults. The activation, `parsed` and `data` are
    // all gone once this returns, so a result taken from inside the data, as with `data.m.k`, must
    // own or share what it refers to.
    return evaluate(*parsed, Activation(*data));
}

void check(const std::vector<ConformanceCase>& cases) {
    for (const ConformanceCase& c : cases) {
        // All rows reach the same assertions, so the line number of a failure would not tell them
        // apart. The trace adds the expression to the failure output.
        SCOPED_TRACE(c.expression);
        const auto actual = run(c.expression, c.data);
        // `get_if` gives null when the row holds a `Value`, which sends it on to the value
        // comparison below.
        if (const auto* kind = std::get_if<CelErrorKind>(&c.expected)) {
            // The assertion must come before `error()` is read, since that needs a failed result.
            // Being an ASSERT, it leaves `check` at once, so the rows after a row that wrongly
            // succeeded are not run. The streamed text is evaluated only on failure, when
            // `*actual` does exist.
            ASSERT_FALSE(actual.has_value()) << "got " << debug_string(*actual);
            // Comparing the kinds as text makes a mismatch print their names. A wrong kind does
            // not stop the table.
            EXPECT_EQ(to_string(actual.error().kind), to_string(*kind)) << actual.error().message;
            continue;
        }
        const Value& expected = std::get<Value>(c.expected);
        ASSERT_TRUE(actual.has_value()) << actual.error().message;
        EXPECT_TRUE(identical(*actual, expected))
            << "got " << debug_string(*actual) << ", expected " << debug_string(expected);
    }
}

// These constants have the type `CelErrorKind`, so a row that names one selects the error
// alternative of `expected`.
constexpr auto syntax = CelErrorKind::syntax;
constexpr auto undeclared = CelErrorKind::undeclared_reference;
constexpr auto no_overload = CelErrorKind::no_matching_overload;
constexpr auto no_key = CelErrorKind::no_such_key;
constexpr auto out_of_range = CelErrorKind::index_out_of_range;
constexpr auto by_zero = CelErrorKind::division_by_zero;
constexpr auto overflow = CelErrorKind::overflow;
constexpr auto invalid = CelErrorKind::invalid_argument;

TEST(CelConformance, Literals) {
    // Each backslash is doubled for C++, so "'\\q'" reaches the parser as '\q'. The minus sign
    // belongs to the literal's range check: -9223372036854775808 is accepted while the same digits
    // without it do not fit int64 and are a syntax error. An octal or hex escape is a code point
    // in a string but one byte in bytes, so '\303' is Ã and size(b'\303\xff') is 2. Map keys
    // collide across number kinds, which makes {1: 'x', 1u: 'y'} a duplicate.
    check({
        {"42", "{}", i(42)},
        {"0x2A", "{}", i(42)},
        {"0x2Au", "{}", u(42)},
        {"42u", "{}", u(42)},
        {"-9223372036854775808", "{}", i(std::numeric_limits<std::int64_t>::min())},
        {"9223372036854775808", "{}", syntax},
        {"18446744073709551615u", "{}", u(18446744073709551615u)},
        {"18446744073709551616u", "{}", syntax},
        {"1.5", "{}", f(1.5)},
        {"1e3", "{}", f(1000.0)},
        {"2.5e-1", "{}", f(0.25)},
        {"-0.5", "{}", f(-0.5)},
        {"'single'", "{}", str("single")},
        {"'''tri\nple'''", "{}", str("tri\nple")},
        {"\"\"\"a \"quoted\" word\"\"\"", "{}", str("a \"quoted\" word")},
        {"r'\\n'", "{}", str("\\n")},
        {"R\"\\d+\"", "{}", str("\\d+")},
        {"'\\a\\b\\f\\n\\r\\t\\v\\\\\\?\\'\\\"\\`'", "{}", str("\a\b\f\n\r\t\v\\?'\"`")},
        {"'\\u00e9\\U0001F600\\303'", "{}", str("é😀Ã")},
        {"size(b'\\303\\xff')", "{}", i(2)},
        {"b'abc' == bytes('abc')", "{}", b(true)},
        {"rb'\\x00'", "{}", bytes("\\x00")},
        {"'\\ud800'", "{}", syntax},
        {"'\\q'", "{}", syntax},
        {"'unterminated", "{}", syntax},
        {"'line\nbreak'", "{}", syntax},
        {"true", "{}", b(true)},
        {"null", "{}", Value()},
        {"[1, 'a', [2u],]", "{}", list({i(1), str("a"), list({u(2)})})},
        {"{'a': 1, 2: 'b', true: null,}", "{}", map({{b(true), Value()}, {i(2), str("b")}, {str("a"), i(1)}})},
        {"{'a': 1, 'a': 2}", "{}", invalid},
        {"{1: 'x', 1u: 'y'}", "{}", invalid},
        {"{1.5: 'x'}", "{}", invalid},
        {"1 // a comment\n + 1", "{}", i(2)},
    });
}

TEST(CelConformance, Arithmetic) {
    // Integer division truncates toward zero and the remainder takes the sign of the dividend: -7
    // / 2 is -3 and -7 % 3 is -1. Kinds are never mixed in arithmetic. That matters for JSON
    // input, where a non-negative integer arrives as uint: with n = 5, data.n + 1u is 6u but
    // data.n + 1 has no overload, while n = -5 arrives as int and accepts - 1. Dividing the
    // smallest int64 by -1 overflows because 2^63 is not representable.
    check({
        {"1 + 2 * 3", "{}", i(7)},
        {"(1 + 2) * 3", "{}", i(9)},
        {"7 / 2", "{}", i(3)},
        {"-7 / 2", "{}", i(-3)},
        {"7 % 3", "{}", i(1)},
        {"-7 % 3", "{}", i(-1)},
        {"7u / 2u", "{}", u(3)},
        {"7u % 4u", "{}", u(3)},
        {"3u * 4u - 2u", "{}", u(10)},
        {"1.5 * 2.0 - 0.5", "{}", f(2.5)},
        {"1.0 / 0.0", "{}", f(std::numeric_limits<double>::infinity())},
        {"-(1)", "{}", i(-1)},
        {"--1", "{}", i(1)},
        {"-(-1.5)", "{}", f(1.5)},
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
        {"'a' + 'b' + \"c\"", "{}", str("abc")},
        {"b'a' + b'b'", "{}", bytes("ab")},
        {"[1] + [2, 3]", "{}", list({i(1), i(2), i(3)})},
        {"'a' + 1", "{}", no_overload},
        {"'a' - 'b'", "{}", no_overload},
        {"data.n + 1u", R"({"n": 5})", u(6)},
        {"data.n + 1", R"({"n": 5})", no_overload},
        {"data.n - 1", R"({"n": -5})", i(-6)},
        {"data.n * 2.0", R"({"n": 1.5})", f(3.0)},
    });
}

TEST(CelConformance, Comparisons) {
    // Numbers compare by mathematical value across kinds, without rounding first: 9007199254740993
    // is 2^53 + 1 and would become 2^53 as a double, turning the `>` row false. Values of
    // unrelated kinds are merely unequal under `==`, but ordering them is an error. The long `||`
    // row expects false, so a single wrong match among its five comparisons would turn it true. A
    // list can never be a map key, and testing for one with `in` is an error, not false.
    check({
        {"1 == 1", "{}", b(true)},
        {"1 == 1u", "{}", b(true)},
        {"1 == 1.0", "{}", b(true)},
        {"1u != 2.0", "{}", b(true)},
        {"-1 < 0u", "{}", b(true)},
        {"9007199254740993 > 9007199254740992.0", "{}", b(true)},
        {"18446744073709551615u > 1e19", "{}", b(true)},
        {"2 <= 2", "{}", b(true)},
        {"3 >= 4", "{}", b(false)},
        {"2.5 > 2", "{}", b(true)},
        {"double('nan') == double('nan')", "{}", b(false)},
        {"double('nan') < 1.0", "{}", b(false)},
        {"'a' < 'b'", "{}", b(true)},
        {"'abc' >= 'abd'", "{}", b(false)},
        {"b'\\x01' < b'\\x02'", "{}", b(true)},
        {"false < true", "{}", b(true)},
        {"'1' == 1", "{}", b(false)},
        {"null == null", "{}", b(true)},
        {"null != 0", "{}", b(true)},
        {"[1, 2] == [1, 2u]", "{}", b(true)},
        {"[1, 2] == [2, 1]", "{}", b(false)},
        {"[1, 'a'] == [1, 2]", "{}", b(false)},
        // Each kind of element beside another kind, and numbers across kinds.
        {"['a', b'x', 1, 2u, 1.0, null, [1u], {'k': 1}] == ['a', b'x', 1u, 2, 1, null, [1.0], {'k': 1u}]", "{}",
         b(true)},
        {"['a'] == [1] || [1] == ['a'] || [b'a'] == ['a'] || [[1]] == [{1: 1}] || ['ab'] == ['ac']", "{}", b(false)},
        {"{'a': 1, 'b': 2} == {'b': 2, 'a': 1}", "{}", b(true)},
        {"{'a': 1} == {'a': 2}", "{}", b(false)},
        {"1 < 'a'", "{}", no_overload},
        {"[1] < [2]", "{}", no_overload},
        {"null < null", "{}", no_overload},
        {"type(1) == int", "{}", b(true)},
        {"data.n == 5", R"({"n": 5})", b(true)},
        {"data.n > 0", R"({"n": 5})", b(true)},
        {"data.n < 0", R"({"n": -5})", b(true)},
        {"data.n == 1.5", R"({"n": 1.5})", b(true)},
        {"1 in [1, 2]", "{}", b(true)},
        {"3 in [1, 2]", "{}", b(false)},
        {"1u in [1, 2]", "{}", b(true)},
        {"'b' in [1, b'b', 'ab', 'b']", "{}", b(true)},
        {"'b' in [1, b'b', 'ab', ['b']]", "{}", b(false)},
        {"'a' in {'a': 1}", "{}", b(true)},
        {"'b' in {'a': 1}", "{}", b(false)},
        {"1 in {1u: 'x'}", "{}", b(true)},
        {"1.0 in {1: 'x'}", "{}", b(true)},
        {"'a' in 'abc'", "{}", no_overload},
        {"[1] in {1: 2}", "{}", no_overload},
    });
}

TEST(CelConformance, LogicAndConditional) {
    // Both operators are symmetric about errors: a side that decides the answer wins even if the
    // other side fails or is not a bool, so data.missing && false is false, and so is 1 && false.
    // When nothing decides, the error surfaces, as in data.missing || false. Undeclared names are
    // found during evaluation, not parsing, so they can be absorbed the same way. The conditional
    // evaluates just the chosen branch and groups to the right: false ? 1 : true ? 2 : 3 gives 2.
    check({
        {"true && false", "{}", b(false)},
        {"true || false", "{}", b(true)},
        {"!true", "{}", b(false)},
        {"!!true", "{}", b(true)},
        {"false && data.missing", "{}", b(false)},
        {"data.missing && false", "{}", b(false)},
        {"true || data.missing", "{}", b(true)},
        {"data.missing || true", "{}", b(true)},
        {"data.missing || false", "{}", no_key},
        {"true && data.missing", "{}", no_key},
        {"1 && false", "{}", b(false)},
        {"1 && true", "{}", no_overload},
        {"1 || 2", "{}", no_overload},
        {"!1", "{}", no_overload},
        {"false && undefined_name", "{}", b(false)},
        {"true && undefined_name", "{}", undeclared},
        {"a || b || c || true", "{}", b(true)},
        {"true ? 1 : 2", "{}", i(1)},
        {"false ? 1 : 2", "{}", i(2)},
        {"true ? 1 : data.missing", "{}", i(1)},
        {"false ? 1 : true ? 2 : 3", "{}", i(2)},
        {"1 ? 2 : 3", "{}", no_overload},
        {"1 < 2 && 2 < 3 || false", "{}", b(true)},
        {"1 + 2 == 3 ? 'y' : 'n'", "{}", str("y")},
    });
}

TEST(CelConformance, MembersAndIndexes) {
    // The object `m` has the string key "1" so that data.m['1'] finds it while data.m[1] does not:
    // a number is not converted to text for a lookup.
    const char* data = R"({"a": {"b": [10, 20, {"c": "deep"}]}, "list": [1, 2, 3], "m": {"k": "v", "1": "one"}})";
    // A list index may be any number kind with a whole value, so 1.0 works and 1.5 has no
    // overload, while -1 and 3 are whole but out of range. `has` answers false only for the last
    // field of the path; a missing step before it is still an error, as has(data.nokey.x) shows.
    // It needs a field selection as its argument, so has(data) already fails in the parser.
    check({
        {"data.a.b[0]", data, u(10)},
        {"data.a.b[2].c", data, str("deep")},
        {"data['a']['b'][1u]", data, u(20)},
        {"data.list[1.0]", data, u(2)},
        {"data.list[3]", data, out_of_range},
        {"data.list[-1]", data, out_of_range},
        {"data.list[1.5]", data, no_overload},
        {"data.list['0']", data, no_overload},
        {"data.m['1']", data, str("one")},
        {"data.m[1]", data, no_key},
        {"data.nokey", data, no_key},
        {"data.list.x", data, no_overload},
        {".data.m.k", data, str("v")},
        {"{1: 'a'}[1u]", "{}", str("a")},
        {"{'x': {'y': 1}}.x.y", "{}", i(1)},
        {"[[1, 2], [3]][0][1]", "{}", i(2)},
        {"has(data.a)", data, b(true)},
        {"has(data.nokey)", data, b(false)},
        {"has(data.a.b)", data, b(true)},
        {"has(data.list.x)", data, no_overload},
        {"has(data.nokey.x)", data, no_key},
        {"has(data)", data, syntax},
        {"data", "null", Value()},
        {"data", R"([1, -1, 1.5, "s", true, null])", list({u(1), i(-1), f(1.5), str("s"), b(true), Value()})},
    });
}

TEST(CelConformance, Macros) {
    const char* data =
        R"({"items": [1, 2, 3], "m": {"a": 1, "b": 2}, "users": [{"name": "x", "admin": true}, {"name": "y", "admin": false}]})";
    // A map is iterated by its keys. The three-argument `map` filters before it transforms: x > 1u
    // keeps 2 and 3, giving 20 and 30. In [0, 1].all(x, 1 / x > 1) the zero fails, but 1 > 1 is
    // false and settles the answer; in [0, 2] the other element yields true, so the division error
    // remains. `exists_one` absorbs nothing, since a failed element might have been a second
    // match. A leading dot skips loop variables and reaches the outer `data`.
    check({
        {"data.items.all(x, x > 0)", data, b(true)},
        {"data.items.all(x, x > 1)", data, b(false)},
        {"[].all(x, x > 0)", data, b(true)},
        {"data.items.exists(x, x == 2)", data, b(true)},
        {"data.items.exists(x, x == 9)", data, b(false)},
        {"[].exists(x, true)", data, b(false)},
        {"data.items.exists_one(x, x > 2)", data, b(true)},
        {"data.items.exists_one(x, x > 1)", data, b(false)},
        {"data.items.map(x, x * 2u)", data, list({u(2), u(4), u(6)})},
        {"data.items.map(x, x > 1u, x * 10u)", data, list({u(20), u(30)})},
        {"data.items.filter(x, x % 2u == 1u)", data, list({u(1), u(3)})},
        {"data.m.map(k, k)", data, list({str("a"), str("b")})},
        {"data.m.all(k, data.m[k] > 0)", data, b(true)},
        {"data.m.filter(k, data.m[k] == 2)", data, list({str("b")})},
        {"data.users.filter(u, u.admin).map(u, u.name)", data, list({str("x")})},
        {"data.users.exists(u, u.name == 'y' && !u.admin)", data, b(true)},
        {"[[1, 2], [3]].map(l, l.map(x, x + 1))", data, list({list({i(2), i(3)}), list({i(4)})})},
        {"[1, 2].map(x, [3, 4].map(x, x))", data, list({list({i(3), i(4)}), list({i(3), i(4)})})},
        {"[1, 2].map(data, data + 1)", data, list({i(2), i(3)})},
        {"[1, 2].map(x, .data.items[0])", data, list({u(1), u(1)})},
        // Errors are absorbed by a decisive element, in any order.
        {"[0, 1].all(x, 1 / x > 1)", data, b(false)},
        {"[1, 0].exists(x, 1 / x == 1)", data, b(true)},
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

// Evaluation hands on the values it passes through without copying them: a
// part of a value made on the way must outlive the step that made it, and a
// name must reach the variable of the comprehension that binds it.
TEST(CelConformance, ValuesMadeOnTheWayAndNamesInScope) {
    // Ten keys make `big` the larger map for the lookup rows, which try its first key, its last
    // key and the absent k10.
    const char* data =
        R"({"big": {"k0": 0, "k1": 1, "k2": 2, "k3": 3, "k4": 4, "k5": 5, "k6": 6, "k7": 7, "k8": 8, "k9": 9},
            "lists": [[1, 2], [3]]})";
    // The nested filter row traces as follows: the inner filter turns [[1, 2], [3]] into [[],
    // [3u]], and the outer one drops the empty list. A loop variable also hides type names: with
    // `google` bound to 1, google.protobuf.Timestamp becomes a field selection on an int and has
    // no overload. Equality groups to the left, so 1 == 2 == false compares false with false and
    // is true.
    check({
        {"(true ? {'a': [1, 2]} : {}).a[1]", data, i(2)},
        {"[{'a': 'x'}, {'a': 'y'}].map(m, m.a)", data, list({str("x"), str("y")})},
        {"{'k': {'v': 1}}.map(k, {'k': {'v': 1}}[k].v)", data, list({i(1)})},
        {"[[1, 2]].map(l, l)[0][1]", data, i(2)},
        {"data.lists.map(l, l.filter(x, x > 2u)).filter(l, size(l) > 0)", data, list({list({u(3)})})},
        // An inner body sees the outer variable; the inner range is outside
        // the inner variable's scope; a variable ends with its comprehension.
        {"[1, 2].map(x, [10].map(y, x + y))", data, list({list({i(11)}), list({i(12)})})},
        {"[[1, 2]].map(x, x.map(x, x * 2))", data, list({list({i(2), i(4)})})},
        {"[1].map(x, [2].map(y, y)) + [y]", data, undeclared},
        {"[1].map(int, int + 1)", data, list({i(2)})},
        {"[1].map(google, google.protobuf.Timestamp)", data, no_overload},
        // Small maps are scanned, larger ones searched.
        {"data.big.k0 + data.big.k9", data, u(9)},
        {"data.big.k10", data, no_key},
        {"{1: 'one', 'b': 'bee', true: 'yes'}.b", data, str("bee")},
        {"{1: 'one'}.b", data, no_key},
        // More values than a call holds in place.
        {"'a'.matches('a', 'b', 'c')", data, no_overload},
        // Answers of comparisons and tests kept in made values, and chains
        // folded through values made on the way.
        {"[1 == 1, 2 < 1, 'a' in ['a'], has(data.big.k0), 1 == 2 == false, [1].all(x, x > 0)]", data,
         list({b(true), b(false), b(true), b(true), b(true), b(true)})},
        {"{1 < 2: 'yes', 2 < 1: 'no'}[true] + {1 < 2: 'yes', 2 < 1: 'no'}[false]", data, str("yesno")},
        {"[1 == 1, 1 != 1].map(x, !x)", data, list({b(false), b(true)})},
        {"1 + 2 + 3 + 4 == 10", data, b(true)},
        {"1 + 2 + 'a' + 4", data, no_overload},
    });
}

TEST(CelConformance, StringFunctions) {
    // The size of a string counts code points, that of bytes counts bytes: 'héllo' is 5, while
    // b'h\xc3\xa9' is 3. `matches` searches anywhere unless the pattern is anchored, and `.`
    // consumes a whole code point, so '^.$' fits 'ÿ'. A pattern that does not compile is an
    // invalid argument. `size` and `matches` work as functions and as methods; contains('hello',
    // 'e') has no overload because `contains` needs a receiver.
    check({
        {"size('héllo')", "{}", i(5)},
        {"'héllo'.size()", "{}", i(5)},
        {"size(b'h\\xc3\\xa9')", "{}", i(3)},
        {"size([1, 2])", "{}", i(2)},
        {"size({'a': 1})", "{}", i(1)},
        {"size(1)", "{}", no_overload},
        {"'hello'.contains('ell')", "{}", b(true)},
        {"'hello'.contains('')", "{}", b(true)},
        {"'hello'.contains('xyz')", "{}", b(false)},
        {"'hello'.startsWith('he')", "{}", b(true)},
        {"'hello'.startsWith('lo')", "{}", b(false)},
        {"'hello'.endsWith('lo')", "{}", b(true)},
        {"'hello'.endsWith(1)", "{}", no_overload},
        {"contains('hello', 'e')", "{}", no_overload},
        {"'hello'.matches('^h.*o$')", "{}", b(true)},
        {"'hello'.matches('ell')", "{}", b(true)},
        {"matches('hello', '^e')", "{}", b(false)},
        {"'a1b2'.matches('[0-9]+')", "{}", b(true)},
        {"'ÿ'.matches('^.$')", "{}", b(true)},
        {"'x'.matches('(')", "{}", invalid},
        {"'x'.matches('a{1001}')", "{}", invalid},
        {"data.host.endsWith('.example.org')", R"({"host": "a.example.org"})", b(true)},
    });
}

TEST(CelConformance, Conversions) {
    // Text must be a number from end to end, so a leading blank or a 0x prefix is invalid. Doubles
    // truncate toward zero. 9223372036854775807.0 rounds to 2^63, which is outside int64, and
    // -2^63 is refused as well; -9223372036854774784.0 is the next double toward zero and
    // converts. Timestamps print in UTC without trailing zeros: 10:00:00.500+02:00 becomes
    // 08:00:00.5Z. JSON 5.0 stays a double although its value is whole.
    check({
        {"int(5u)", "{}", i(5)},
        {"int(-2.9)", "{}", i(-2)},
        {"int('-42')", "{}", i(-42)},
        {"int('+7')", "{}", i(7)},
        {"int(' 7')", "{}", invalid},
        {"int('0x10')", "{}", invalid},
        {"int(18446744073709551615u)", "{}", overflow},
        {"int(1e19)", "{}", overflow},
        // The conversion's range is open at both ends.
        {"int(-9223372036854775808.0)", "{}", overflow},
        {"int(9223372036854775807.0)", "{}", overflow},
        {"int(-9223372036854774784.0)", "{}", i(-9223372036854774784)},
        {"int(double('nan'))", "{}", overflow},
        {"int(timestamp('1970-01-01T00:01:00Z'))", "{}", i(60)},
        {"int('a')", "{}", invalid},
        {"uint(5)", "{}", u(5)},
        {"uint(-1)", "{}", overflow},
        {"uint(2.7)", "{}", u(2)},
        {"uint(-1.0)", "{}", overflow},
        {"uint('18446744073709551615')", "{}", u(18446744073709551615u)},
        {"uint('-1')", "{}", invalid},
        {"double(3)", "{}", f(3.0)},
        {"double(3u)", "{}", f(3.0)},
        {"double('2.5e1')", "{}", f(25.0)},
        {"double('x')", "{}", invalid},
        {"string(1)", "{}", str("1")},
        {"string(2u)", "{}", str("2")},
        {"string(1.5)", "{}", str("1.5")},
        {"string(true)", "{}", str("true")},
        {"string(b'ok')", "{}", str("ok")},
        {"string(b'\\xff')", "{}", invalid},
        {"string(timestamp('2024-05-01T10:00:00.500+02:00'))", "{}", str("2024-05-01T08:00:00.5Z")},
        {"string(duration('1h1.5s'))", "{}", str("3601.5s")},
        {"string([1])", "{}", no_overload},
        {"bytes('é')", "{}", bytes("\xc3\xa9")},
        {"bool('true')", "{}", b(true)},
        {"bool('F')", "{}", b(false)},
        {"bool('yes')", "{}", invalid},
        {"dyn(1) == 1", "{}", b(true)},
        {"type(1u)", "{}", type("uint")},
        {"type('a') == string", "{}", b(true)},
        {"type(null)", "{}", type("null_type")},
        {"type([]) == list && type({}) == map", "{}", b(true)},
        {"type(b'') == bytes && type(1.0) == double && type(true) == bool", "{}", b(true)},
        {"type(int)", "{}", type("type")},
        {"type(timestamp('2024-01-01T00:00:00Z')) == google.protobuf.Timestamp", "{}", b(true)},
        {"type(duration('1s')) == google.protobuf.Duration", "{}", b(true)},
        {"type(data.n)", R"({"n": 5})", type("uint")},
        {"type(data.n)", R"({"n": -5})", type("int")},
        {"type(data.n)", R"({"n": 1.5})", type("double")},
        {"type(data.n)", R"({"n": 5.0})", type("double")},
        {"int(data.n) + 1", R"({"n": 5})", i(6)},
    });
}

TEST(CelConformance, TimestampsAndDurations) {
    // A leap day shortly before midnight, so that small offsets change the date: at +02:00 it is
    // 01:30 on March 1, and at -23:59 it is 23:31 on February 28.
    const char* t = "timestamp('2024-02-29T23:30:15.250Z')";
    auto with = [&](const char* suffix) { return std::string(t) + suffix; };
    // The rows below keep pointers from `c_str()`, so these strings have to stay unmodified and in
    // scope until `check` returns.
    const std::string year = with(".getFullYear()"), month = with(".getMonth()"), date = with(".getDate()"),
                      dom = with(".getDayOfMonth()"), dow = with(".getDayOfWeek()"), doy = with(".getDayOfYear()"),
                      hours = with(".getHours()"), minutes = with(".getMinutes()"), seconds = with(".getSeconds()"),
                      millis = with(".getMilliseconds()"), hours_east = with(".getHours('+02:00')"),
                      date_east = with(".getDate('+02:00')"), dow_west = with(".getDayOfWeek('-23:59')"),
                      named_zone = with(".getHours('Europe/Paris')"), utc = with(".getHours('UTC')"),
                      unknown_zone = with(".getHours('Europe/Atlantis')"), bad_zone = with(".getHours('../UTC')");
    // Month, day of month and day of year count from 0, `getDate` counts from 1, and the week
    // starts with Sunday as 0. February 29 is therefore month 1, day of month 28 and day of year
    // 31 + 28 = 59. Zone rows shift first and read the field afterwards: 23:31 in Kathmandu, at
    // +05:45, has minute 76 - 60 = 16. Duration getters return the whole length in their unit,
    // except for milliseconds. 2562047h is 9223369200 seconds and fits in int64 nanoseconds; one
    // hour more does not.
    check({
        {year.c_str(), "{}", i(2024)},
        {month.c_str(), "{}", i(1)},
        {date.c_str(), "{}", i(29)},
        {dom.c_str(), "{}", i(28)},
        {dow.c_str(), "{}", i(4)},
        {doy.c_str(), "{}", i(59)},
        {hours.c_str(), "{}", i(23)},
        {minutes.c_str(), "{}", i(30)},
        {seconds.c_str(), "{}", i(15)},
        {millis.c_str(), "{}", i(250)},
        {hours_east.c_str(), "{}", i(1)},
        {date_east.c_str(), "{}", i(1)},
        {dow_west.c_str(), "{}", i(3)},
        {utc.c_str(), "{}", i(23)},
        {named_zone.c_str(), "{}", i(0)},
        {unknown_zone.c_str(), "{}", invalid},
        {bad_zone.c_str(), "{}", invalid},
        {"timestamp('2009-02-13T23:31:30Z').getDate('Australia/Sydney')", "{}", i(14)},
        {"timestamp('2009-02-13T23:31:30Z').getDayOfMonth('US/Central')", "{}", i(12)},
        {"timestamp('2009-02-13T02:00:00Z').getDayOfMonth('America/St_Johns')", "{}", i(11)},
        {"timestamp('2009-02-13T23:31:30Z').getMinutes('Asia/Kathmandu')", "{}", i(16)},
        {"timestamp('2200-07-01T12:00:00Z').getHours('America/New_York')", "{}", i(8)},
        {"timestamp('2024-01-01T00:00:00Z').getHours(data.zone)", R"({"zone": "Asia/Tokyo"})", i(9)},
        {"timestamp('2024-01-01T00:00:00Z').getHours(1)", "{}", no_overload},
        {"timestamp('1969-12-31T23:59:59Z').getDayOfWeek()", "{}", i(3)},
        {"timestamp('0001-01-01T00:00:00Z').getFullYear()", "{}", i(1)},
        {"timestamp('2023-02-29T00:00:00Z')", "{}", invalid},
        {"timestamp('2024-01-01 00:00:00Z')", "{}", invalid},
        {"timestamp('2024-01-01T00:00:00')", "{}", invalid},
        {"timestamp(0) == timestamp('1970-01-01T00:00:00Z')", "{}", b(true)},
        {"timestamp('2024-01-01T00:00:00Z') + duration('36h')", "{}", timestamp(1704196800)},
        {"duration('1m') + timestamp('2024-01-01T00:00:00Z')", "{}", timestamp(1704067260)},
        {"timestamp('2024-01-01T00:00:00Z') - duration('1ns')", "{}", timestamp(1704067199, 999999999)},
        {"timestamp('2024-01-02T00:00:00Z') - timestamp('2024-01-01T00:00:00Z')", "{}", duration(86400)},
        {"timestamp('9999-12-31T23:59:59Z') + duration('1s')", "{}", overflow},
        {"timestamp('2024-01-01T00:00:00Z') < timestamp('2024-01-01T00:00:00.1Z')", "{}", b(true)},
        {"timestamp('2024-01-01T00:00:00Z') == timestamp('2024-01-01T01:00:00+01:00')", "{}", b(true)},
        {"duration('1h30m') == duration('90m')", "{}", b(true)},
        {"duration('1.5h').getMinutes()", "{}", i(90)},
        // The milliseconds within the second, not the whole duration.
        {"duration('-1.5s').getMilliseconds()", "{}", i(-500)},
        {"duration('1.234s').getMilliseconds()", "{}", i(234)},
        {"duration('61.5s').getSeconds()", "{}", i(61)},
        {"duration('-90m').getHours()", "{}", i(-1)},
        {"duration('3h').getHours()", "{}", i(3)},
        {"duration('61s').getSeconds()", "{}", i(61)},
        {"duration('1ms') + duration('500us') + duration('250ns')", "{}", duration(0, 1500250)},
        {"duration('2s') - duration('3s')", "{}", duration(-1)},
        {"duration('1s') > duration('999ms')", "{}", b(true)},
        {"duration('0')", "{}", duration(0)},
        {"duration('1d')", "{}", invalid},
        {"duration('')", "{}", invalid},
        {"duration('100000000h')", "{}", overflow},
        // Durations span what int64 nanoseconds hold (about ±292 years).
        {"duration('2562048h')", "{}", overflow},
        {"duration('2562047h')", "{}", duration(9223369200)},
        {"duration('9223372036.854775807s') + duration('1ns')", "{}", overflow},
        {"-duration('-9223372036.854775808s')", "{}", overflow},
        {"timestamp('9999-12-31T23:59:59Z') - timestamp('0001-01-01T00:00:00Z')", "{}", overflow},
        {"timestamp('2262-01-01T00:00:00Z') - timestamp('1970-01-01T00:00:00Z')", "{}", duration(9214646400)},
        {"duration('1s').getDayOfWeek()", "{}", no_overload},
        {"timestamp('2024-01-01T00:00:00Z') + timestamp('2024-01-01T00:00:00Z')", "{}", no_overload},
    });
}

TEST(CelConformance, UnknownTimeZoneIsNamed) {
    auto result = run("timestamp('2024-01-01T00:00:00Z').getHours('Mars/Olympus_Mons')", "{}");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, CelErrorKind::invalid_argument);
    // `rfind` with position 0 can match only at the start, so this is a prefix test. Text after
    // the zone name may vary without failing it.
    EXPECT_EQ(result.error().message.rfind("unknown time zone 'Mars/Olympus_Mons'", 0), 0u) << result.error().message;
}

TEST(CelConformance, ReservedWordsNameFieldsAndFloatsNeedNoLeadingDigit) {
    // A reserved word is accepted after a dot as a field name. Followed by parentheses it is a
    // function name instead, and an unknown one is undeclared. A dot before a digit starts a
    // number, whereas a dot before a name, as in .data, starts a root lookup.
    check({
        {"data.namespace", R"({"namespace": "kube-system"})", str("kube-system")},
        {"data.package.as", R"({"package": {"as": "x"}})", str("x")},
        {"has(data.namespace)", R"({"namespace": "x"})", b(true)},
        {"{'let': 2}.let", "{}", i(2)},
        {"data.namespace()", "{}", undeclared},
        {".5", "{}", f(0.5)},
        {".5 + .25", "{}", f(0.75)},
        {".5e1", "{}", f(5.0)},
        {"-.5", "{}", f(-0.5)},
        {"[.5][0]", "{}", f(0.5)},
    });
}

TEST(CelConformance, UndeclaredNamesCarryTheName) {
    struct NameCase {
        const char* expression;
        const char* name;
    };
    // The data is the empty object, so data.x would fail by itself; getting `foo` and `lowerAscii`
    // shows that the function name is resolved first. data.size() succeeds with 0, which lets
    // evaluation get as far as `bar`. The leading dot is not part of the reported name, and .x
    // does not see the loop variable x. An unknown dotted name is reported by its first part,
    // `google`.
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
        // Stops before `error()` is read on a successful result. It ends the whole test, so the
        // remaining names are not tried.
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, CelErrorKind::undeclared_reference) << result.error().message;
        EXPECT_EQ(result.error().name, c.name);
    }
}

TEST(CelConformance, UnboundDataIsUndeclared) {
    auto parsed = Expression::parse("data.a");
    ASSERT_TRUE(parsed.has_value());
    // An empty activation is not the same as `data` bound to null. The latter evaluates to null,
    // while here the name itself cannot be resolved.
    auto result = evaluate(*parsed, Activation());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, CelErrorKind::undeclared_reference);
    // The error names the root variable, not the field `a`, because the lookup fails before any
    // field is selected.
    EXPECT_EQ(result.error().name, "data");
}

}  // namespace
}  // namespace installer_commons::platform::cel
