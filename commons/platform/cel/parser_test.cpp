// Parsing faults and the bounds that hold hostile expressions back.

#include "commons/platform/cel/evaluator.h"
#include "commons/platform/cel/expression.h"
#include "commons/platform/cel/json.h"
#include "tests/support/sanitizers.h"

#include <pthread.h>

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace installer_commons::platform::cel {
namespace {

std::string repeat(std::string_view unit, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += unit;
    return out;
}

// Evaluates with `data` already bound: values share their lists, maps and
// texts, so many expressions can read one large document converted once.
std::expected<Value, CelError> run_on(const std::string& expression, const Value& data, const Limits& limits = {}) {
    auto parsed = Expression::parse(expression, limits);
    if (!parsed) return std::unexpected(parsed.error());
    return evaluate(*parsed, Activation(data), limits);
}

std::expected<Value, CelError> run(const std::string& expression, const nlohmann::json& data = nlohmann::json::object(),
                                   const Limits& limits = {}) {
    auto bound = value_from_json(data);
    if (!bound) return std::unexpected(bound.error());
    return run_on(expression, *bound, limits);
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
    auto data = value_from_json({{"s", std::string(1 << 20, 'x')},
                                 {"needle", std::string(1 << 19, 'x') + "y"},
                                 {"l", std::vector<int>(60000, 0)}});
    ASSERT_TRUE(data) << data.error().message;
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
    };
    for (const std::string& expression : cases) {
        SCOPED_TRACE(expression.substr(0, 40));
        auto result = run_on(expression, *data);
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
        auto result = run_on(expression, *data, tenth);
        ASSERT_FALSE(result.has_value()) << debug_string(*result).substr(0, 40);
        EXPECT_EQ(result.error().message, "evaluation cost exceeded the limit of " + std::to_string(tenth.max_cost));
    }
}

// A list of the numbers 0 to n - 1, as an expression.
std::string numbers(std::size_t n) {
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i) out += (i == 0 ? "" : ",") + std::to_string(i);
    return out + "]";
}

// `levels` levels of lists, each holding `width` references to the level
// below: width^levels leaves in a few kilobytes of expression.
std::string shared_leaves(int levels, int width) {
    std::string references = "v";
    for (int i = 1; i < width; ++i) references += ", v";
    std::string expression = "1";
    for (int i = 0; i < levels; ++i) expression = "[" + expression + "].map(v, [" + references + "])[0]";
    return expression;
}

TEST(CelHostile, ComparisonsAreChargedAsTheyWalk) {
    // 2^80 pairs of leaves: a walk charged only when it returns never returns.
    const std::string deep = shared_leaves(20, 16);
    Limits tenth;
    tenth.max_cost = Limits{}.max_cost / 10;
    for (const std::string& expression : {deep + " == " + deep, deep + " != " + deep, deep + " in [" + deep + "]",
                                          "{'k': " + deep + "} == {'k': " + deep + "}"}) {
        SCOPED_TRACE(expression.substr(0, 40));
        auto result = run(expression, nlohmann::json::object(), tenth);
        ASSERT_FALSE(result.has_value()) << debug_string(*result);
        EXPECT_EQ(result.error().message, "evaluation cost exceeded the limit of " + std::to_string(tenth.max_cost));
    }
}

// A pattern is weighed before RE2 compiles it, a compile and a match are
// charged before they run, and one evaluation compiles a pattern once.
TEST(CelHostile, RegularExpressionsAreBoundedBeforeTheyRun) {
    struct Case {
        std::string expression;
        std::string message;
    };
    // None of them depends on the budget's size: a tenth of the default
    // shows it for a tenth of the work.
    Limits tenth;
    tenth.max_cost = Limits{}.max_cost / 10;
    const std::string over_budget = "evaluation cost exceeded the limit of " + std::to_string(tenth.max_cost);
    std::string unicode_classes;
    for (int i = 0; i < 333; ++i) unicode_classes += "\\pL";
    const Case cases[] = {
        // RE2 takes 0.1 s to refuse it, once, and the refusal is charged as
        // its largest program; all() does not absorb the refusal.
        {numbers(100) + ".all(x, 'a'.matches(r'\\pL{1000}'))", over_budget},
        // Its 67,000 instructions cost more than a tenth of the budget to
        // compile.
        {numbers(100) + ".all(x, " + numbers(100) + ".all(y, !'a'.matches(r'(?i)[\\pL\\pN]{1,50}')))", over_budget},
        // Each its own pattern, each compiled and charged.
        {numbers(1000) + ".map(x, string(x)).all(x, !'a'.matches(x + 'a{1,1000}'))", over_budget},
        // Its Unicode classes alone would take RE2 about 30 ms to build.
        {"'a'.matches(r'" + unicode_classes + "')", over_budget},
        {"'a'.matches('" + std::string(1001, 'a') + "')", "regular expression longer than the limit of 1000 bytes"},
        {"'a'.matches('a{1,500}b{1,501}')", "regular expression repeats more than the limit of 1000 times in all"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expression.substr(0, 60));
        auto result = run(c.expression, nlohmann::json::object(), tenth);
        ASSERT_FALSE(result.has_value()) << debug_string(*result);
        EXPECT_EQ(result.error().kind, CelErrorKind::limit_exceeded);
        EXPECT_EQ(result.error().message, c.message);
    }
    auto refused = run("'a'.matches(r'\\pL{1000}')", nlohmann::json::object());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, CelErrorKind::limit_exceeded);
    EXPECT_EQ(refused.error().message, "regular expression compiles to a program larger than the limit of 8 MiB");
    // Ten thousand matches compile their pattern once: compiled for each,
    // they would cost ten times the budget.
    auto reused = run(numbers(100) + ".all(x, " + numbers(100) + ".all(y, 'abc-1'.matches('^[a-z0-9-]+$')))",
                      nlohmann::json::object(), tenth);
    ASSERT_TRUE(reused.has_value()) << reused.error().message;
    EXPECT_TRUE(reused->as_bool());
}

// A match is charged by its text alone, and where RE2 leaves its DFA a
// match takes a thousand times its charge: loops of such matches, within the
// default budget for seconds or minutes, end at the deadline or the stop.
TEST(CelHostile, LoopsOfSlowMatchesEndAtTheDeadlineOrTheStop) {
    const std::string cases[] = {
        // Too many states for RE2's DFA: a thousand threads alive at each of
        // the 50,000 bytes, 5 to 500 ms a match of 6,000 units.
        numbers(100) + ".all(x, !'" + std::string(50'000, 'x') + "'.matches('x{1000}y'))",
        // Ten thousand matches of 376 units, 50 ms each: 3.8 million units in
        // all, eight minutes' work within the budget.
        numbers(100) + ".all(x, " + numbers(100) + ".all(y, !'" + std::string(3000, 'a') +
            "'.matches('(?s)(?:.?){1000}b')))",
    };
    for (const std::string& expression : cases) {
        SCOPED_TRACE(expression.substr(0, 60));
        auto parsed = Expression::parse(expression);
        ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
        auto late = evaluate(*parsed, Activation(), {}, {}, base::Deadline::after(std::chrono::milliseconds(100)));
        ASSERT_FALSE(late.has_value());
        EXPECT_EQ(late.error().kind, CelErrorKind::time_limit_exceeded) << late.error().message;

        std::stop_source stop;
        const std::jthread stopper([&stop] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            stop.request_stop();
        });
        auto stopped = evaluate(*parsed, Activation(), {}, stop.get_token());
        ASSERT_FALSE(stopped.has_value());
        EXPECT_EQ(stopped.error().kind, CelErrorKind::stopped) << stopped.error().message;
    }
}

// The caller's stop and deadline end an evaluation whatever it does, even
// one that never spends its budget.
TEST(CelHostile, StopAndDeadlineEndAnEvaluation) {
    auto parsed = Expression::parse("1 + 1");
    ASSERT_TRUE(parsed.has_value());
    std::stop_source stop;
    stop.request_stop();
    auto stopped = evaluate(*parsed, Activation(), {}, stop.get_token());
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().kind, CelErrorKind::stopped);
    EXPECT_EQ(stopped.error().message, "evaluation stopped");

    auto late = evaluate(*parsed, Activation(), {}, {}, base::Deadline::after(std::chrono::seconds(0)));
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().kind, CelErrorKind::time_limit_exceeded);

    // No budget to end it: only the deadline, looked at within the walk,
    // ends a comparison of 2^80 pairs; `||` and exists() do not absorb it.
    const std::string deep = shared_leaves(20, 16);
    Limits unbounded;
    unbounded.max_cost = UINT64_MAX;
    auto endless = Expression::parse("[1].exists(x, " + deep + " == " + deep + " || true)", unbounded);
    ASSERT_TRUE(endless.has_value());
    auto ended = evaluate(*endless, Activation(), unbounded, {}, base::Deadline::after(std::chrono::milliseconds(20)));
    ASSERT_FALSE(ended.has_value());
    EXPECT_EQ(ended.error().kind, CelErrorKind::time_limit_exceeded);
    EXPECT_EQ(ended.error().message, "evaluation went past its time limit");
}

// Names, keys and literals from a catalog reach a message as an excerpt of
// 100 bytes with control and bidirectional characters escaped.
TEST(CelHostile, ErrorsQuoteOutsideTextShortAndEscaped) {
    // A key of 3 MB with raw controls, as a catalog may hold; the other
    // texts are long enough to be cut and short enough to lex in a moment.
    const std::string hostile = "\x1b[2J\xe2\x80\xae" + std::string(3'000'000, 'k');
    const std::string control = "\x1b[2J\xe2\x80\xae" + std::string(200'000, 'k');
    const std::string name(200'000, 'n');
    const std::string digits(200'000, '9');
    Limits roomy;
    roomy.max_expression_bytes = std::size_t{8} << 20;
    struct Case {
        std::string expression;
        std::string start;  // the message up to the excerpt
    };
    const Case cases[] = {
        {"data['" + hostile + "']", "no such key: \"\\u{1b}[2J\\u{202e}kkk"},
        {"{'" + control + "': 1, '" + control + "': 2}", "duplicate map key: \"\\u{1b}[2J\\u{202e}kkk"},
        {"data." + name, "no such key: 'nnn"},
        {name, "undeclared reference to 'nnn"},
        {name + "(1)", "undeclared reference to function 'nnn"},
        {"1 " + digits, "syntax error at 1:3: unexpected number '999"},
        {digits, "syntax error at 1:1: integer literal 999"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        auto result = run(c.expression, nlohmann::json::object(), roomy);
        ASSERT_FALSE(result.has_value());
        const std::string& message = result.error().message;
        EXPECT_TRUE(message.starts_with(c.start)) << message;
        EXPECT_LE(message.size(), 200U) << message;
        EXPECT_EQ(message.find_first_of("\x1b"), std::string::npos) << message;
        EXPECT_EQ(message.find("\xe2\x80\xae"), std::string::npos) << message;
        EXPECT_LE(result.error().name.size(), 104U);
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
