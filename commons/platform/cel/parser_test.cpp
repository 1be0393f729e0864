// Parsing faults and the bounds that hold hostile expressions back.

#include "commons/platform/cel/evaluator.h"
#include "commons/platform/cel/expression.h"
#include "commons/platform/cel/json.h"
#include "tests/support/sanitizers.h"

#include <pthread.h>

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace installer_commons::platform::cel {
namespace {

std::string repeat(std::string_view unit, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += unit;
    return out;
}

std::expected<Value, CelError> run(const std::string& expression, const nlohmann::json& data = nlohmann::json::object(),
                                   const Limits& limits = {}) {
    auto parsed = Expression::parse(expression, limits);
    if (!parsed) return std::unexpected(parsed.error());
    auto bound = value_from_json(data);
    if (!bound) return std::unexpected(bound.error());
    return evaluate(*parsed, Activation(*bound), limits);
}

TEST(CelParser, SyntaxErrorsNameTheirPlace) {
    struct Case {
        const char* expression;
        const char* message;
    };
    const Case cases[] = {
        {"1 +", "syntax error at 1:4: unexpected end of expression"},
        {"data.", "syntax error at 1:6: expected a field name but found end of expression"},
        {"(1", "syntax error at 1:3: expected ')' but found end of expression"},
        {"1 2", "syntax error at 1:3: unexpected number '2'"},
        {"a\n  # b", "syntax error at 2:3: unexpected character '#'"},
        {"a = b", "syntax error at 1:3: unexpected character '='"},
        {"'abc", "syntax error at 1:1: unterminated string literal"},
        {"if", "syntax error at 1:1: reserved word 'if' cannot be used"},
        {"namespace.x", "syntax error at 1:1: reserved word 'namespace' cannot be used"},
        {"package(1)", "syntax error at 1:1: reserved word 'package' cannot be used"},
        {"data.true", "syntax error at 1:6: expected a field name but found 'true'"},
        {"data.in", "syntax error at 1:6: expected a field name but found 'in'"},
        {"data.5", "syntax error at 1:5: unexpected number '.5'"},
        {"Msg{a: 1}", "syntax error at 1:4: message construction is not supported"},
        {"true ? 1", "syntax error at 1:9: expected ':' but found end of expression"},
        {"data.x.map(1, 2)", "syntax error at 1:12: the first argument of map() must be a simple identifier"},
        {"has(1)", "syntax error at 1:5: the argument of has() must be a field selection such as a.b"},
        {"", "syntax error at 1:1: unexpected end of expression"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expression);
        auto parsed = Expression::parse(c.expression);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().kind, CelErrorKind::syntax);
        EXPECT_EQ(parsed.error().message, c.message);
    }
}

TEST(CelParser, MacrosWithOtherArityAreOrdinaryCalls) {
    // all() with one argument is not the macro; as a function it does not exist.
    auto result = run("[1].all(x)");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, CelErrorKind::undeclared_reference);
    EXPECT_EQ(result.error().name, "all");
}

TEST(CelHostile, DeepNestingIsRefusedAtParse) {
    const std::string cases[] = {
        repeat("(", 40000) + "1" + repeat(")", 40000),
        repeat("[", 40000) + repeat("]", 40000),
        repeat("{1:", 20000) + "1" + repeat("}", 20000),
        repeat("!", 50000) + "true",
        repeat("-", 50000) + "x",
        "data" + repeat(".a", 30000),
        "data" + repeat("[0]", 30000),
        repeat("true ? 1 : ", 8000) + "2",
        repeat("f(", 20000) + repeat(")", 20000),
        "[1]" + repeat(".map(x, x)", 8000),
    };
    for (const std::string& expression : cases) {
        SCOPED_TRACE(expression.substr(0, 20));
        auto parsed = Expression::parse(expression);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().kind, CelErrorKind::limit_exceeded) << parsed.error().message;
        EXPECT_EQ(parsed.error().message, "expression nests deeper than 100 levels");
    }
}

// The deepest expressions the parser accepts evaluate on a thread with a
// small stack, so the nesting bound really protects the stack.
TEST(CelHostile, DeepestAcceptedExpressionsFitASmallStack) {
    static const std::string cases[] = {
        "1" + repeat(" + 1", 99),
        repeat("[", 99) + "1" + repeat("]", 99),
        repeat("[1].map(x, ", 49) + "x" + repeat(")", 49),
        repeat("[1].all(x, ", 49) + "true" + repeat(")", 49),
        repeat("int(", 99) + "1" + repeat(")", 99),
        repeat("{'k': ", 99) + "1" + repeat("}", 99),
    };
    static int evaluated = 0;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    // The sanitizer's frames are several times larger.
    constexpr std::size_t stack_size =
        installer_tests::address_sanitized ? std::size_t{8} << 20 : std::size_t{512} << 10;
    pthread_attr_setstacksize(&attributes, stack_size);
    pthread_t thread;
    const auto body = [](void*) -> void* {
        for (const std::string& expression : cases)
            if (run(expression).has_value()) ++evaluated;
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attributes, body, nullptr), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
    EXPECT_EQ(evaluated, 6);
}

TEST(CelHostile, LongChainsOfOneOperatorDoNotNest) {
    // A run of one left-associative operator is one level, folded from the left.
    struct Case {
        std::string expression;
        std::int64_t value;
    };
    const Case cases[] = {
        {"1" + repeat(" + 1", 20000), 20001},     {"100000" + repeat(" - 1", 150), 100000 - 150},
        {"1" + repeat(" * 1", 150), 1},           {"10 - 2 - 3", 5},
        {"2 * 3 - 4 * 5 + 6", 2 * 3 - 4 * 5 + 6}, {"100 / 10 / 5 % 3", 100 / 10 / 5 % 3},
        {"1 + 2 - 3 + 4 - 5", 1 + 2 - 3 + 4 - 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expression.substr(0, 30));
        auto result = run(c.expression);
        ASSERT_TRUE(result.has_value()) << result.error().message;
        EXPECT_EQ(result->as_int(), c.value);
    }
}

TEST(CelHostile, LongChainsOfLogicDoNotNest) {
    // A long || chain is one level, not one per operand.
    EXPECT_TRUE(run(repeat("false || ", 5000) + "true").value().as_bool());
    EXPECT_FALSE(run(repeat("true && ", 5000) + "false").value().as_bool());
}

TEST(CelHostile, OverlongTextIsRefused) {
    auto parsed = Expression::parse("'" + repeat("a", 200000) + "'");
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().kind, CelErrorKind::limit_exceeded);
    EXPECT_EQ(parsed.error().message, "expression is longer than 100000 bytes");
}

TEST(CelHostile, EvaluationIsBoundedInCostAndSize) {
    const std::string list = "[" + repeat("0,", 999) + "0]";
    nlohmann::json data = {{"s", std::string(1 << 20, 'x')},
                           {"needle", std::string(1 << 19, 'x') + "y"},
                           {"l", std::vector<int>(60000, 0)}};
    const std::string cases[] = {
        // A billion iterations.
        list + ".all(a, " + list + ".all(b, " + list + ".all(c, true)))",
        // Lists grown past the size bound.
        "data.l + data.l",
        "[1].map(x, data.l + [x] + data.l)",
        // Long strings by repeated concatenation.
        "data.s" + repeat(" + data.s", 9),
        list + ".map(a, data.s + data.s)",
        list + ".map(a, bytes(data.s) + bytes(data.s))",
        // Work hidden in equality and membership.
        list + ".all(a, data.l == data.l)",
        list + ".all(a, !(1 in data.l))",
        // Work hidden in substring search and regular expressions.
        "data.s.contains(data.needle)",
        list + ".all(a, !data.s.matches('(x+x+)+y'))",
        list + ".all(a, !data.s.matches('x{1000}y'))",
    };
    for (const std::string& expression : cases) {
        SCOPED_TRACE(expression.substr(0, 40));
        auto result = run(expression, data);
        ASSERT_FALSE(result.has_value()) << debug_string(*result).substr(0, 40);
        EXPECT_EQ(result.error().kind, CelErrorKind::limit_exceeded) << result.error().message;
    }
    // Other shapes of a billion iterations: the lists they build on the way
    // are charged, and an error that `||` would otherwise absorb still ends
    // the run. Neither depends on the budget's size, so a tenth of the
    // default shows it for a tenth of the work the default takes (above).
    Limits tenth;
    tenth.max_cost = Limits{}.max_cost / 10;
    for (const std::string& expression : {
             list + ".map(a, " + list + ".map(b, " + list + ".map(c, c)))",
             list + ".map(a, " + list + ".map(b, " + list + ".map(c, c))).size() > 0 || true",
         }) {
        SCOPED_TRACE(expression.substr(0, 40));
        auto result = run(expression, data, tenth);
        ASSERT_FALSE(result.has_value()) << debug_string(*result).substr(0, 40);
        EXPECT_EQ(result.error().message, "evaluation cost exceeded the limit of " + std::to_string(tenth.max_cost));
    }
}

TEST(CelHostile, DeeplyNestedDataIsRefusedAtBinding) {
    nlohmann::json deep = 1;
    // Each level is moved into the next, not copied: copying makes the
    // building alone quadratic in the depth.
    for (int i = 0; i < 2000; ++i) {
        nlohmann::json outer = nlohmann::json::array();
        outer.push_back(std::move(deep));
        deep = std::move(outer);
    }
    auto bound = value_from_json(deep);
    ASSERT_FALSE(bound.has_value());
    EXPECT_EQ(bound.error().kind, CelErrorKind::limit_exceeded);
}

TEST(CelHostile, CustomLimitsApply) {
    Limits tight;
    tight.max_nesting = 5;
    EXPECT_EQ(Expression::parse("((((((1))))))", tight).error().kind, CelErrorKind::limit_exceeded);
    ASSERT_TRUE(Expression::parse("(((1)))", tight).has_value());
    tight.max_cost = 10;
    auto parsed = Expression::parse("[1, 2, 3].map(x, x + 1)", tight);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(evaluate(*parsed, Activation(), tight).error().message, "evaluation cost exceeded the limit of 10");
}

}  // namespace
}  // namespace installer_commons::platform::cel
