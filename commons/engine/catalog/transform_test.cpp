/*
 * Checks the code that evaluates a map of CEL expressions over JSON data and writes each result at
 * a dotted target path of a base document, and the static check made on such maps. Tests of paths
 * and messages go through a helper that binds the data and applies the map in one call. Those
 * about time limits, stops and signals bind the data themselves and pass a TransformCall, whose
 * watch reports how the evaluation ended. Entries run in target order up to the first failure, so
 * an expected message names the target that was reached. The remaining tests cover the conversion
 * of issues to configuration errors, the walk over charts and the catalog shipped with the
 * program.
 */
#include "commons/engine/catalog/transform.h"

#include "commons/engine/catalog/bundle_catalog.h"
#include "commons/engine/catalog/bundle_catalog_loading.h"
#include "commons/engine/catalog/embedded_catalog.h"
#include "commons/engine/catalog/transform_protocol.h"

#include "commons/base/sanitizers.h"
#include "tests/support/separate_program_stand_in.h"

#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <stop_token>
#include <string>

namespace installer_commons::engine::catalog {
namespace {

using nlohmann::json;

// A failed binding comes back through the same Result as a failed expression, so only the message
// tells the two apart. With the default `call` there is no scope, and messages end in "(target
// 'x')" without naming a transform.
base::Result<json> transform(const TransformMap& map, const json& data, json base, const TransformCall& call = {}) {
    auto context = bind_cel_data(data);
    if (!context) return std::unexpected(context.error());
    return apply_transform(map, *context, std::move(base), call);
}

// Results are compared as parsed JSON, so neither member order nor spacing matters. nlohmann also
// compares integers and floating-point numbers by value, so 3 and 3.0 would count as equal here.
TEST(ApplyTransform, WritesResultsAtTargetPaths) {
    struct Case {
        const char* name;
        TransformMap map;
        const char* data;
        const char* base;
        const char* expected;
    };
    // Entries run in target order, which some cases depend on. In "later entry reshapes an earlier
    // one", `a` is first set to "str"; then `a.b` finds a string on its path, replaces it with an
    // object and leaves {"a": {"b": 5}}. Dots split a target without exception: `a..b` has an
    // empty middle segment, `a.` an empty last one, and the empty target is the single member "".
    const Case cases[] = {
        {"nested path over a base",
         {{"x.y.z", "data.a"}},
         R"({"a": 1})",
         R"({"q": 2})",
         R"({"q": 2, "x": {"y": {"z": 1}}})"},
        {"non-object root is replaced", {{"x", "'k'"}}, "{}", "null", R"({"x": "k"})"},
        {"later entry reshapes an earlier one",
         {{"a", "data.s"}, {"a.b", "data.t"}},
         R"({"s": "str", "t": 5})",
         "{}",
         R"({"a": {"b": 5}})"},
        {"empty segment", {{"a..b", "'v'"}}, "{}", "{}", R"({"a": {"": {"b": "v"}}})"},
        {"trailing dot", {{"a.", "1"}}, "{}", "{}", R"({"a": {"": 1}})"},
        {"empty target", {{"", "1"}}, "{}", "{}", R"({"": 1})"},
        {"objects on the path keep their members",
         {{"x.y", "1"}},
         "{}",
         R"({"x": {"keep": true}, "z": 0})",
         R"({"x": {"keep": true, "y": 1}, "z": 0})"},
        {"non-object on the path is replaced", {{"x.y", "1"}}, "{}", R"({"x": [5]})", R"({"x": {"y": 1}})"},
        {"list of maps",
         {{"x", "[{'a': 1}, {'b': data.b}]"}},
         R"({"b": true})",
         "{}",
         R"({"x": [{"a": 1}, {"b": true}]})"},
        {"int keys become text", {{"x", "{1: 'a', 2: 'b'}"}}, "{}", "{}", R"({"x": {"1": "a", "2": "b"}})"},
        {"uint data", {{"x", "data.n + 1u"}}, R"({"n": 5})", "{}", R"({"x": 6})"},
        {"int data", {{"x", "data.n - 1"}}, R"({"n": -5})", "{}", R"({"x": -6})"},
        {"double data", {{"x", "data.n * 2.0"}}, R"({"n": 1.5})", "{}", R"({"x": 3.0})"},
        {"writes are not visible to later entries",
         {{"a", "1"}, {"b", "has(data.a)"}},
         "{}",
         "{}",
         R"({"a": 1, "b": false})"},
        {"value provider mapping keeps the data",
         {{"x", "data.a"}},
         R"({"a": 1, "b": 2})",
         R"({"a": 1, "b": 2})",
         R"({"a": 1, "b": 2, "x": 1})"},
        {"chart transform holds only its targets", {{"x", "data.a"}}, R"({"a": 1, "b": 2})", "{}", R"({"x": 1})"},
        {"empty transform returns the base", {}, "{}", R"({"q": [1]})", R"({"q": [1]})"},
        {"empty transform keeps a non-object base", {}, "{}", "7", "7"},
        {"a realistic mapping",
         {{"smtp.host", "data.smtpClient.host"},
          {"smtp.port", "data.smtpClient.port"},
          {"smtp.tls", "data.smtpClient.useSsl ? 'tls' : 'none'"},
          {"admins", "data.users.filter(u, u.admin).map(u, u.email)"}},
         R"({"smtpClient": {"host": "mail.example.org", "port": 587, "useSsl": true},
             "users": [{"email": "a@example.org", "admin": true}, {"email": "b@example.org", "admin": false}]})",
         "{}",
         R"({"admins": ["a@example.org"], "smtp": {"host": "mail.example.org", "port": 587, "tls": "tls"}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Data and base are parsed separately for each case, so a case that wants the data kept in
        // the result has to repeat it as its base.
        auto result = transform(c.map, json::parse(c.data), json::parse(c.base));
        // The assertion ends the whole test at the first case that fails to evaluate, because
        // `*result` may not be read without a value. A mere mismatch below lets the later cases
        // run.
        ASSERT_TRUE(result.has_value()) << result.error().report_text();
        EXPECT_EQ(*result, json::parse(c.expected)) << result->dump();
    }
}

// Covers the three forms of message: an expression that does not parse, one that fails while it is
// evaluated, and one whose value has no JSON form. Each quotes the expression and ends with the
// target.
TEST(ApplyTransform, FailuresQuoteTheExpression) {
    struct Case {
        TransformMap map;
        const char* message;
    };
    // The syntax error's position counts from 1 and may lie one past the end: `data.a +` has 8
    // characters and the missing operand is reported at 1:9. In the last case `b` does not even
    // parse, yet the error is the one of `a`, so an entry's syntax error is not reported ahead of
    // an earlier entry's failure.
    const Case cases[] = {
        {{{"x", "data.nokey"}}, "CEL expression 'data.nokey' failed to evaluate: no such key: 'nokey' (target 'x')"},
        {{{"x", "data.a +"}},
         "invalid CEL expression 'data.a +': syntax error at 1:9: unexpected end of expression (target 'x')"},
        {{{"x", "int"}},
         "CEL expression 'int' produced a non-JSON value: type value int has no JSON form (target 'x')"},
        {{{"x", "nope"}}, "CEL expression 'nope' failed to evaluate: undeclared reference to 'nope' (target 'x')"},
        {{{"x", "1 / 0"}}, "CEL expression '1 / 0' failed to evaluate: division by zero (target 'x')"},
        // Entries run in target order and the first failure ends the call.
        {{{"b", "1 +"}, {"a", "data.bad"}},
         "CEL expression 'data.bad' failed to evaluate: no such key: 'bad' (target 'a')"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        auto result = transform(c.map, json::object(), json::object());
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message(), c.message);
        // The evaluator's reason is part of the message itself, not a chained cause, so a caller
        // that prints only the message loses nothing.
        EXPECT_TRUE(result.error().causes().empty());
    }
}

TEST(ApplyTransform, OutputIsBoundedAcrossEntries) {
    // Each entry alone is 40 MiB of JSON, within the bound of one conversion;
    // together they are not.
    const json data = {{"s", std::string(4 << 20, 'x')}, {"l", std::vector<int>(10, 0)}};
    // The bound must end it, not the time limit: a sanitized build on a
    // loaded machine takes seconds over the 80 MiB.
    auto result = transform({{"a", "data.l.map(x, data.s)"}, {"b", "data.l.map(x, data.s)"}}, data, json::object(),
                            {.time_limit = std::chrono::minutes(2)});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(),
              "CEL expression 'data.l.map(x, data.s)' produced a non-JSON value: value too large for JSON "
              "(target 'a')");
}

TEST(ApplyTransform, EvaluatorErrorsDoNotEchoTheData) {
    // The conversion fails on the value "hunter2". The message may quote the expression, which
    // comes from the catalog, but not the value, which comes from the data; comparing the whole
    // text proves that it is absent.
    auto result = transform({{"x", "int(data.password)"}}, json{{"password", "hunter2"}}, json::object());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(),
              "CEL expression 'int(data.password)' failed to evaluate: string is not a valid int (target 'x')");
}

// Expressions are quoted short and escaped: a catalog's expression may be
// megabytes of any character, where the error reaches the log.
TEST(ApplyTransform, ErrorsQuoteAShortEscapedExcerpt) {
    // The escape character followed by `[2J` clears a terminal, and U+202E reverses the direction
    // of the text after it. Both stand near the start, so that they fall inside the part that is
    // quoted. They sit in a string literal of the expression, which therefore still parses and
    // fails on the missing key instead.
    const std::string expression = "data.nokey + '\x1b[2J\u202e" + std::string(60000, 'x') + "'";
    auto result = transform({{"x", expression}}, json::object(), json::object());
    ASSERT_FALSE(result.has_value());
    const std::string& message = result.error().message();
    EXPECT_TRUE(message.starts_with("CEL expression 'data.nokey + '\\u{1b}[2J\\u{202e}xxx")) << message;
    // The ellipsis stands inside the closing quote, which shows that the excerpt was cut and that
    // the reason still follows it in full.
    EXPECT_NE(message.find("xxx…' failed to evaluate: no such key: 'nokey'"), std::string::npos) << message;
    // The size is in bytes and covers the whole message, against an expression of more than 60000.
    EXPECT_LT(message.size(), 300u);
}

// Two lists of 2^80 leaves each, made of 80 nodes shared level by level:
// equal, and an equality that walks them without counting its steps does
// not end.
std::string shared_leaves() {
    // Each `.map` works on a list of one element and puts that element twice into a new inner
    // list: [1] becomes [[1,1]], then [[[1,1],[1,1]]]. The leaves double at each level while the
    // outer list keeps one element, so building all 80 levels stays cheap and only a full walk is
    // expensive.
    std::string list = "[1]";
    for (int level = 0; level < 80; ++level) list += ".map(v, [v, v])";
    return list;
}

// A limit of 300 ms keeps the tests of a silent evaluator short. `watch` is a plain pointer to the
// caller's object, which has to outlive the call that uses it. The designated initializers must
// keep the order in which the members are declared.
TransformCall short_call(std::string scope, std::stop_token stop = {}, EvaluatorWatch* watch = nullptr) {
    return TransformCall{.scope = std::move(scope),
                         .stop = std::move(stop),
                         .watch = watch,
                         .time_limit = std::chrono::milliseconds(300)};
}

// Shared leaves make an equality of 2^80 pairs from 2.6 KB of text; the
// evaluator charges each pair it compares, so its own bound ends it long
// before the time limit, with its own error. (A sanitizer's build, many
// times slower and beside other tests, may reach the time limit first: the
// map still ends, with the error that names it.)
TEST(ApplyTransform, AnEndlessComparisonEndsWithTheEvaluatorsOwnBound) {
    // The two sides are built by separate expressions, so they are equal in content without being
    // the same list, and the comparison cannot end early on a difference.
    const std::string endless = shared_leaves() + " == " + shared_leaves();
    auto context = bind_cel_data(json::object());
    ASSERT_TRUE(context.has_value());
    EvaluatorWatch watch;
    // No time limit is given here, so the default applies, which the message expected below gives
    // as 5 s.
    TransformCall call{.scope = "chart.web.value-provider", .watch = &watch};

    // Entries stand before and after the endless one, so the error has to name the middle target
    // `b` and not simply the first or the last.
    auto result = apply_transform({{"a", "1"}, {"b", endless}, {"c", "2"}}, *context, json::object(), call);
    ASSERT_FALSE(result.has_value());
    // The excerpt keeps the first 100 bytes of the expression. All of them are plain ASCII, so
    // nothing is escaped and the expected text can be cut directly from the source.
    const std::string quoted = "CEL expression '" + endless.substr(0, 100) + "…' failed to evaluate: ";
    // The other outcome is accepted only in a sanitized build and only when the watch itself
    // reports the time limit. A sanitized build that reached the cost bound first goes on to the
    // ordinary checks below.
    if ((installer_commons::base::address_sanitized || installer_commons::base::thread_sanitized) &&
        watch.outcome == "time_limit") {
        EXPECT_EQ(result.error().message(), quoted +
                                                "evaluation takes more than the time limit of 5 s (transform "
                                                "'chart.web.value-provider', target 'b')");
        return;
    }
    EXPECT_EQ(result.error().message(), quoted +
                                            "evaluation cost exceeded the limit of 10000000 (transform "
                                            "'chart.web.value-provider', target 'b')");
    // The watch tells the evaluator's own bound apart from a time limit imposed from outside; the
    // other outcomes seen in these tests are "time_limit", "stopped" and "process_failed".
    EXPECT_EQ(watch.outcome, "limit_exceeded");
}

// The evaluator's process is held from outside: its time limit and the
// install's stop end it whatever it does, and its death by a signal is an
// error that names the transform; this process goes on.
TEST(ApplyTransform, TheEvaluatorsProcessIsEndedFromOutside) {
    // One bound context serves the calls below that pass it. Its data is an empty object, which
    // matters for the last of them, where `data.a` names a missing key.
    auto context = bind_cel_data(json::object());
    ASSERT_TRUE(context.has_value());
    const TransformMap map{{"a", "1"}, {"b", "2"}, {"c", "3"}};
    EvaluatorWatch watch;
    {
        // Answers the first expression, then never another: a stand-in for
        // the evaluator, found where the build tree's is while it lives.
        const installer_tests::SeparateProgramStandIn stand_in(cel_evaluator_name,
                                                               "printf '{\"value\":1}\\n'\nexec /bin/sleep 60\n");
        auto result =
            apply_transform(map, *context, json::object(), short_call("chart.web.value-provider", {}, &watch));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message(),
                  "CEL expression '2' failed to evaluate: evaluation takes more than the time limit of 300 ms "
                  "(transform 'chart.web.value-provider', target 'b')");
        EXPECT_EQ(watch.outcome, "time_limit");

        std::stop_source stop;
        // The hook asks for the stop as soon as the process has started, so the test needs no
        // sleep or second thread to time it.
        watch.on_start = [&](int) { stop.request_stop(); };
        result = apply_transform(map, *context, json::object(),
                                 short_call("value-provider.platform-core", stop.get_token(), &watch));
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(
            result.error().message().ends_with(
                "failed to evaluate: evaluation was stopped (transform 'value-provider.platform-core', target 'a')") ||
            result.error().message().ends_with(
                "failed to evaluate: evaluation was stopped (transform 'value-provider.platform-core', target 'b')"))
            << result.error().message();
        EXPECT_EQ(watch.outcome, "stopped");
    }

    // Outside the block the real evaluator is found again, and the hook kills it by its process
    // id. Setting a new hook also drops the earlier lambda, which refers to `stop`, an object that
    // ended with the block.
    watch.on_start = [](int pid) { ::kill(pid, SIGKILL); };
    auto result = apply_transform({{"x.y", "data.a"}}, *context, json::object(),
                                  short_call("value-provider.cluster-issuer", {}, &watch));
    ASSERT_FALSE(result.has_value());
    // Had the expression been evaluated, it would have failed with "no such key" over the empty
    // data. This text can therefore come only from the death of the process.
    EXPECT_EQ(result.error().message(),
              "CEL expression 'data.a' failed to evaluate: the evaluator was ended by signal SIGKILL (Killed) "
              "(transform 'value-provider.cluster-issuer', target 'x.y')");
    EXPECT_EQ(watch.outcome, "process_failed");

    // A later call succeeds, so the killed evaluator leaves nothing behind that would spoil the
    // next one.
    EXPECT_EQ(transform({{"x", "1 + 1"}}, json::object(), json::object()), json::parse(R"({"x": 2})"));
}

TEST(BindCelData, FailsWithItsMessage) {
    // The loop wraps the number 1 in 1000 arrays, one inside the other.
    json deep = 1;
    // Each level is moved into the next, not copied: copying makes the
    // building alone quadratic in the depth.
    for (int i = 0; i < 1000; ++i) {
        json outer = json::array();
        outer.push_back(std::move(deep));
        deep = std::move(outer);
    }
    // Binding refuses the value by itself, before there is any expression, so the message names
    // the variable `data` and no target.
    auto context = bind_cel_data(deep);
    ASSERT_FALSE(context.has_value());
    EXPECT_EQ(context.error().message(), "failed to bind CEL variable 'data': JSON value nested too deeply");
}

// The same wording serves variables and functions: a call of an unknown function is reported under
// the function's name.
const std::string undeclared_message(std::string_view name) {
    return "references undeclared variable '" + std::string(name) +
           "' — only `data` is available (did you forget the `data.` prefix?)";
}

// The check works without real data and reports only what is wrong with the expression itself. A
// field of `data` that may be missing (`deep`) or of an unsuitable type (`typed`) gives no issue,
// and neither does an unknown name behind `false &&` (`untaken`).
TEST(ValidateTransformMap, ReportsParseFailuresAndUndeclaredNames) {
    const TransformMap map = {
        {"admin", "adminUser.name"},  {"deep", "data.a.b"},
        {"fn", "lowerAscii(data.a)"}, {"method", "data.a.lowerAscii()"},
        {"broken", "data.a +"},       {"untaken", "false && foo"},
        {"typed", "data.a + 1"},      {"fine", "has(data.a) ? data.a : 'x'"},
        {"args", "foo(data.x)"},
    };
    const auto issues = validate_transform_map(map);
    ASSERT_TRUE(issues.has_value());
    // Issues come in target order, not in the order written above. A syntax error is worded
    // "invalid CEL: ..." without quoting the expression, and the target travels in its own field,
    // so that the caller can build its own message from both.
    const std::vector<TransformIssue> expected = {
        {undeclared_message("adminUser"), "admin"},
        {undeclared_message("foo"), "args"},
        {"invalid CEL: syntax error at 1:9: unexpected end of expression", "broken"},
        {undeclared_message("lowerAscii"), "fn"},
        {undeclared_message("lowerAscii"), "method"},
    };
    EXPECT_EQ(*issues, expected);
}

TEST(ValidateTransformMap, PassesAndEmptyMaps) {
    // `v` is declared by the `map` macro itself, so it does not count as an undeclared name. A map
    // without issues gives nullopt, not an empty list.
    EXPECT_EQ(validate_transform_map({{"a", "data.a.b"}, {"b", "data.x.map(v, v * 2)"}}), std::nullopt);
    const auto empty = validate_transform_map({});
    ASSERT_TRUE(empty.has_value());
    // The issue concerns the map as a whole, so it carries no target.
    EXPECT_EQ(*empty, (std::vector<TransformIssue>{{"must not be an empty map", std::nullopt}}));
}

// A catalog's maps go to one evaluator together; each map's answer is its
// own, and the evaluator's end is told at the entry it was at, in whichever
// map that is.
TEST(ValidateTransformMap, ManyMapsAnswerEachForItself) {
    const TransformMap fine{{"a", "data.a.b"}};
    const TransformMap empty{};
    const TransformMap undeclared{{"x", "foo"}, {"y", "data.y"}};
    const TransformMap broken{{"z", "data.a +"}};
    // The same map stands first and last, so answers have to be matched by position and not by the
    // map's identity.
    const TransformMap* maps[] = {&fine, &empty, &undeclared, &broken, &fine};
    // The result has one element for each map, at the same index, and includes those that passed
    // or were empty.
    const auto issues = validate_transform_maps(maps);
    ASSERT_EQ(issues.size(), 5u);
    EXPECT_EQ(issues[0], std::nullopt);
    EXPECT_EQ(issues[1], (std::vector<TransformIssue>{{"must not be an empty map", std::nullopt}}));
    EXPECT_EQ(issues[2], (std::vector<TransformIssue>{{undeclared_message("foo"), "x"}}));
    EXPECT_EQ(issues[3],
              (std::vector<TransformIssue>{{"invalid CEL: syntax error at 1:9: unexpected end of expression", "z"}}));
    EXPECT_EQ(issues[4], std::nullopt);

    std::stop_source stop;
    // The stop is requested before the call, so the evaluation ends at the very first entry, `a`
    // of the first map.
    stop.request_stop();
    const auto stopped = validate_transform_maps(maps, stop.get_token());
    EXPECT_EQ(stopped[0], (std::vector<TransformIssue>{{"evaluation was stopped", "a"}}));
    // An empty map is still reported after the stop, as there is no expression in it to evaluate.
    EXPECT_EQ(stopped[1], (std::vector<TransformIssue>{{"must not be an empty map", std::nullopt}}));
    // Here nullopt does not mean that the map passed: the same map gave an issue for `x` above.
    // The stop is told once, at the entry it reached, so a caller has to look at all answers
    // before trusting a single nullopt.
    EXPECT_EQ(stopped[2], std::nullopt);
}

TEST(TransformIssuesToConfigErrors, OnePerIssueInOrder) {
    const std::vector<TransformIssue> issues = {{"must not be an empty map", std::nullopt}, {"invalid CEL: x", "a.b"}};
    const auto errors = transform_issues_to_config_errors("chart.web.value-provider", issues);
    const std::vector<config::ConfigError> expected = {
        config::ConfigError::invalid_provider_transform("chart.web.value-provider", std::nullopt,
                                                        "must not be an empty map"),
        config::ConfigError::invalid_provider_transform("chart.web.value-provider", "a.b", "invalid CEL: x"),
    };
    EXPECT_EQ(errors, expected);
    // The result of a passed check can be handed over directly: nullopt gives no errors.
    EXPECT_TRUE(transform_issues_to_config_errors("value-provider.p", std::nullopt).empty());
}

// A deployer's own charts come before those of its children, and a child's whole subtree before
// the next sibling. Here c1 and c2 come from the module, c3 from the child, c4 from the grandchild
// and c5 from the sibling.
TEST(CollectChartRefs, DepthFirstInOrder) {
    const auto chart = [](std::string name) {
        Chart c;
        c.name = std::move(name);
        return c;
    };
    // The tree is built from the leaves up because `children` holds copies: a chart added to
    // `grandchild` after `child` took its copy would not be seen.
    BundleDeployer grandchild;
    grandchild.charts = {chart("c4")};
    BundleDeployer child;
    child.charts = {chart("c3")};
    child.children = {grandchild};
    BundleDeployer sibling;
    sibling.charts = {chart("c5")};
    BundleDeployer module;
    module.charts = {chart("c1"), chart("c2")};
    module.children = {child, sibling};

    std::vector<const Chart*> refs = {nullptr};  // appends, keeps what was there
    collect_chart_refs(module, refs);
    std::vector<std::string> names;
    // Starts at 1 because the first element is the null pointer put there beforehand. The other
    // pointers refer to charts inside `module`, which has to stay alive and unchanged while they
    // are used.
    for (std::size_t i = 1; i < refs.size(); ++i) names.push_back(refs[i]->name);
    EXPECT_EQ(refs.front(), nullptr);
    EXPECT_EQ(names, (std::vector<std::string>{"c1", "c2", "c3", "c4", "c5"}));
}

// Every expression map of the catalog shipped with the program passes the
// static check.
TEST(ValidateTransformMap, EmbeddedCatalogPasses) {
    auto bundle = parse_bundle_catalog(embedded_catalog_text());
    ASSERT_TRUE(bundle.has_value()) << bundle.error().report_text();
    std::size_t maps = 0;
    const auto check = [&](const std::string& scope, const TransformMap& map) {
        // Counts the maps that were checked, so the test cannot pass just because the loops below
        // found none.
        ++maps;
        EXPECT_TRUE(transform_issues_to_config_errors(scope, validate_transform_map(map)).empty()) << scope;
    };
    for (const auto& [id, provider] : bundle->secret_providers)
        if (provider.secret.mapping) check("secret-provider." + id, *provider.secret.mapping);
    for (const auto& [id, provider] : bundle->value_providers)
        if (provider.mapping) check("value-provider." + id, *provider.mapping);
    for (const BundleDeployer& module : bundle->bundles) {
        // A new list for each module, because collect_chart_refs appends and would otherwise have
        // the charts of earlier modules checked again.
        std::vector<const Chart*> charts;
        collect_chart_refs(module, charts);
        for (const Chart* chart : charts)
            for (const ValueProviderRef& ref : chart->value_providers)
                if (ref.transform) check("chart." + chart->name + ".value-provider", *ref.transform);
    }
    EXPECT_GT(maps, 0u);
}

// Both parameters accept plain strings, so swapping them would still compile; the exact text fixes
// which comes first.
TEST(UnknownValueProviderError, NamesProviderThenChart) {
    EXPECT_EQ(unknown_value_provider_error("smtp", "web").message(), "Unknown value-provider 'smtp' on chart 'web'");
}

}  // namespace
}  // namespace installer_commons::engine::catalog
