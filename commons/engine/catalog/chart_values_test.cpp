/*
 * Drives InstallValues and apply_transform with small hand-built charts and a platform-core
 * provider whose mapping supplies known values, then compares the returned JSON text or the error
 * message. The tests of sharing and budget hang a watch on InstallEvaluations to see how many
 * evaluations really start. The test of the total works in exact byte counts: check_total first
 * counts a whole install, then chart_values hands out texts one chart at a time. The others cover
 * how errors name their catalog entry, values that cannot be written, and how deep a transform may
 * write.
 */
#include "commons/engine/catalog/chart_values.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "commons/engine/catalog/value_provider.h"
#include "tests/support/catalog_run.h"

namespace installer_commons::engine::catalog {
namespace {

using installer_tests::CatalogRun;
using nlohmann::json;
using namespace std::chrono_literals;

Chart chart_naming(std::string name, std::vector<ValueProviderRef> references) {
    Chart chart;
    chart.name = std::move(name);
    chart.value_providers = std::move(references);
    return chart;
}

// The platform-core provider gives null without a platform_core section, so
// its mapping alone makes its values.
ValueProviders providers_with_mapping(TransformMap mapping) {
    return {{"platform-core", std::make_shared<PlatformCoreValueProvider>(std::move(mapping))}};
}

// The callback holds this object's address, so a CountedEvaluations must not be copied or moved
// once made. The tests declare it before the InstallEvaluations that gets &watch, so it is also
// destroyed after it.
struct CountedEvaluations {
    CountedEvaluations() {
        watch.on_start = [this](int) { ++started; };
    }
    int started = 0;
    EvaluatorWatch watch;
};

TEST(ChartValues, EvaluatesAProviderMappingOnceForEveryChartThatNamesIt) {
    CountedEvaluations counted;
    InstallEvaluations evaluations(install_evaluation_budget, &counted.watch);
    // Two expressions in one mapping count as a single start: on_start is expected once for the
    // whole map, not once for each target. The dotted target tls.enabled opens a nested object, as
    // the expected value shows.
    const ValueProviders providers = providers_with_mapping({{"flag", "true"}, {"tls.enabled", "1 + 1 == 2"}});
    const CatalogRun run;
    // flag is false here and true in the expected result, so the provider's value must win over
    // the module's, while replicas passes through untouched.
    const json module_values = {{"replicas", 2}, {"flag", false}};
    const ValueProviderRef plain{"platform-core", std::nullopt};

    const Chart first = chart_naming("first", {plain});
    // A chart may name the provider many times, between others' values.
    const Chart second = chart_naming(
        "second", {plain, ValueProviderRef{"platform-core", TransformMap{{"flag", "data.flag == false"}}}, plain});
    const json expected = {{"replicas", 2}, {"flag", true}, {"tls", {{"enabled", true}}}};
    InstallValues install(std::vector<json>{module_values});
    // The first chart comes round again after the second, so the count also shows that asking
    // twice for one chart starts nothing new.
    for (const Chart* chart : {&first, &second, &first}) {
        auto values = install.chart_values(*chart, providers, run, evaluations, {});
        ASSERT_TRUE(values) << values.error().chained_text();
        // The JSON library keeps object keys sorted, so comparing texts does not depend on the
        // order in which values were merged.
        EXPECT_EQ(*values, expected.dump()) << chart->name;
    }
    // The mapping once, the second chart's transform once.
    EXPECT_EQ(counted.started, 2);
}

TEST(ChartValues, FailsOnceTheInstallsBudgetIsSpent) {
    CountedEvaluations counted;
    InstallEvaluations evaluations(install_evaluation_budget, &counted.watch);
    // Charging the full budget up front leaves nothing for the mapping, so the test reaches the
    // limit without waiting out any real time.
    evaluations.call("spent", {}).budget->charge(install_evaluation_budget);
    InstallValues install(std::vector<json>{json::object()});
    // The failing expression belongs to the provider's own mapping, so the error names
    // value-provider.platform-core. A failure in a chart's own transform is named after the chart
    // instead, as in ErrorsNameTheMapAndTheTarget.
    auto values = install.chart_values(chart_naming("a", {ValueProviderRef{"platform-core", std::nullopt}}),
                                       providers_with_mapping({{"flag", "true"}}), CatalogRun(), evaluations, {});
    ASSERT_FALSE(values);
    EXPECT_EQ(values.error().message(),
              "CEL expression 'true' failed to evaluate: the install's CEL evaluations take more than their total "
              "budget of 60 s (transform 'value-provider.platform-core', target 'flag')");
    // No start is seen, so the refusal comes before the evaluator is given the expression, yet the
    // watch still learns the outcome.
    EXPECT_EQ(counted.started, 0);
    EXPECT_EQ(counted.watch.outcome, "budget_limit");
}

BundleDeployer module_of(std::vector<Chart> charts) {
    BundleDeployer module;
    module.charts = std::move(charts);
    return module;
}

// Every chart is given the install's text of 100 bytes, 111 bytes of values.
// The total is counted before the first chart, each chart's transforms only
// as it deploys, and a chart that would pass the total gets no values.
TEST(InstallValues, HoldsWhatTheInstallGivesToItsTotal) {
    const json shared = {{"text", std::string(100, 'x')}};
    // Pins the arithmetic below: braces, key, colon and quotes take 11 bytes around the 100 of
    // text. A chart that also gets "flag":true and its comma takes 12 more, 123 in all.
    ASSERT_EQ(shared.dump().size(), 111u);
    const ValueProviders providers = providers_with_mapping({{"flag", "true"}});
    const CatalogRun run;
    Chart plain = chart_naming("plain", {});
    Chart provided = chart_naming("provided", {ValueProviderRef{"platform-core", std::nullopt}});
    // Its transform adds a text of 200 bytes, known only when it deploys.
    Chart transformed = chart_naming(
        "transformed", {ValueProviderRef{"platform-core", TransformMap{{"more", "'" + std::string(200, 'y') + "'"}}}});
    const BundleDeployer module = module_of({plain, provided, transformed});
    const BundleDeployer* modules[] = {&module};
    const std::string past_total =
        "The values this install would give its charts come to more than the limit of {} bytes for one install: the "
        "catalog gives its charts too many values to install.";

    {
        // 111 + 123 + 111: the transform left out.
        InstallEvaluations evaluations;
        // The three charts count 345 bytes, one more than this limit, so the check must fail even
        // though the transform's text is not yet known.
        InstallValues install(std::vector<json>{shared}, 344);
        auto counted = install.check_total(modules, providers, run, evaluations, {});
        ASSERT_FALSE(counted);
        EXPECT_EQ(counted.error().message(), fmt::format(fmt::runtime(past_total), 344));
    }
    InstallEvaluations evaluations;
    // 500 lies between the two sums: the 345 bytes counted beforehand fit, but the values with the
    // transform's text do not.
    InstallValues install(std::vector<json>{shared}, 500);
    ASSERT_TRUE(install.check_total(modules, providers, run, evaluations, {}));
    std::uint64_t written = 0;
    for (const Chart* chart : {&plain, &provided}) {
        auto values = install.chart_values(*chart, providers, run, evaluations, {});
        ASSERT_TRUE(values) << values.error().chained_text();
        // Only the chart that names the provider may carry flag; values made for one chart must
        // not leak into another's.
        EXPECT_EQ(json::parse(*values).contains("flag"), chart == &provided);
        written += values->size();
    }
    // The sum is 234, not 345 more: what check_total counted is not kept in given(), which grows
    // by the texts chart_values returns.
    EXPECT_EQ(install.given(), 111u + 123u);
    EXPECT_EQ(written, install.given());
    // The "more" entry alone adds 210 bytes to the shared 111, so this chart needs at least 321.
    // With 234 already given that makes 555, past 500.
    auto refused = install.chart_values(transformed, providers, run, evaluations, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "The values of chart 'transformed' would take what this install gives its charts past the limit of 500 "
              "bytes for one install: the catalog gives its charts too many values to install.");
    // A refused chart leaves the sum as it was.
    EXPECT_EQ(install.given(), 111u + 123u);

    // A chart that cannot have its values ends the count: the install ends
    // there, and its deploy tells why.
    const BundleDeployer unknown_first = module_of(
        {chart_naming("lost", {ValueProviderRef{"nowhere", std::nullopt}}), plain, plain, plain, plain, plain});
    const BundleDeployer* ends[] = {&unknown_first};
    // The five plain charts would come to 555 bytes, far past 200, so the check can succeed only
    // because counting stops at the chart with the unknown provider.
    InstallValues ended(std::vector<json>{shared}, 200);
    EXPECT_TRUE(ended.check_total(ends, providers, run, evaluations, {}));
}

// The operator learns which catalog entry failed, whoever failed it.
TEST(ChartValues, ErrorsNameTheMapAndTheTarget) {
    InstallEvaluations evaluations;
    const ValueProviders providers = providers_with_mapping({{"flag", "true"}});
    struct Case {
        const char* name;
        Chart chart;
        const char* starts;
        const char* ends;
    };
    const Case cases[] = {
        {"the evaluator's own error",
         chart_naming("web", {ValueProviderRef{"platform-core", TransformMap{{"a.b", "data.missing"}}}}),
         "CEL expression 'data.missing' failed to evaluate: no such key",
         " (transform 'chart.web.value-provider', target 'a.b')"},
        {"names quoted escaped",
         chart_naming("w\x1b[2Jb", {ValueProviderRef{"platform-core", TransformMap{{"x\u202e", "1 / 0"}}}}),
         "CEL expression '1 / 0' failed to evaluate: division by zero",
         " (transform 'chart.w\\u{1b}[2Jb.value-provider', target 'x\\u{202e}')"},
        {"an unknown provider", chart_naming("w\x1b", {ValueProviderRef{"nowhere", std::nullopt}}),
         "Unknown value-provider 'nowhere' on chart 'w\\u{1b}'", ""},
    };
    // One InstallValues and one InstallEvaluations serve all the cases, so a failed chart must not
    // change the error the next one gets.
    InstallValues install(std::vector<json>{json::object()});
    for (const Case& c : cases) {
        auto values = install.chart_values(c.chart, providers, CatalogRun(), evaluations, {});
        ASSERT_FALSE(values) << c.name;
        const std::string& message = values.error().message();
        EXPECT_TRUE(message.starts_with(c.starts)) << c.name << ": " << message;
        EXPECT_TRUE(message.ends_with(c.ends)) << c.name << ": " << message;
    }
}

// Values that cannot be written as JSON fail the chart's deploy with the
// writer's message, as a values file helm cannot be given does.
TEST(ChartValues, ValuesThatAreNotUtf8FailTheChartsDeploy) {
    InstallEvaluations evaluations;
    // A JSON value can hold any bytes in its strings; the library checks UTF-8 only when it writes
    // them. The bad byte follows "ok", hence index 2 in the message.
    InstallValues install(std::vector<json>{json{{"text", "ok\xff"}}});
    auto values = install.chart_values(chart_naming("web", {}), {}, CatalogRun(), evaluations, {});
    ASSERT_FALSE(values);
    EXPECT_EQ(values.error().chained_text(),
              "Failed to deploy chart 'web': [json.exception.type_error.316] invalid UTF-8 byte at index 2: 0xFF");
}

// Chart values are merged, copied and written by code that recurses as deep
// as they nest: a transform never makes them deeper than values may nest.
TEST(ChartValues, TransformsWriteNoDeeperThanValuesNest) {
    // Joins the given number of segments with dots: 3 gives a.a.a. The count must be at least 1,
    // as the first segment is there before the loop.
    const auto target_of = [](std::size_t segments) {
        std::string target = "a";
        for (std::size_t i = 1; i < segments; ++i) target += ".a";
        return target;
    };
    const auto context = bind_cel_data(json::object());
    ASSERT_TRUE(context);
    struct Case {
        const char* name;
        std::string target;
        const char* expression;
        bool fits;
    };
    // A list adds one level below its target. A scalar at the deepest target therefore just fits,
    // a list there is one level too deep, and a list fits again with one segment fewer.
    const Case cases[] = {
        {"a scalar at the deepest target", target_of(max_target_segments), "1", true},
        {"a list at the deepest target", target_of(max_target_segments), "[1]", false},
        {"a list one level above", target_of(max_target_segments - 1), "[1]", true},
        {"a target past the bound", target_of(max_target_segments + 1), "1", false},
        {"a target of a hundred thousand segments", target_of(100'000), "1", false},
    };
    for (const Case& c : cases) {
        // The bound data and the object passed in are both empty, so the nesting comes from the
        // target and the result alone.
        auto written = apply_transform({{c.target, c.expression}}, *context, json::object());
        EXPECT_EQ(written.has_value(), c.fits) << c.name;
        if (!written) {
            // The longest target has 199,999 characters, so this bound fails if an error quotes a
            // target in full.
            EXPECT_LT(written.error().message().size(), 1024u) << c.name;
        }
    }
}

}  // namespace
}  // namespace installer_commons::engine::catalog
