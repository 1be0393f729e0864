#include "commons/engine/bundle/bundle_run.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commons/base/mutex.h"
#include "commons/engine/catalog/bundle_catalog_loading.h"
#include "commons/engine/catalog/chart_values.h"
#include "commons/engine/core/progress.h"
#include "commons/engine/telemetry/telemetry_collector.h"
#include "tests/support/fake_cluster_writes.h"
#include "tests/support/test_files.h"
#include "tests/support/tool_stand_in.h"

namespace installer_commons::engine::bundle {
namespace {

using installer_tests::ToolStandIns;
using nlohmann::json;

// Stores the events it is sent and turns them into short text lines, so that a test compares a
// whole run's progress in one expectation. Both methods take the mutex, since a sink may be called
// from a thread other than the reader's.
class RecordingSink final : public ProgressSink {
public:
    void emit(ProgressEvent event) override {
        base::MutexLock lock(mutex_);
        events_.push_back(std::move(event));
    }
    std::vector<std::string> lines() const {
        base::MutexLock lock(mutex_);
        std::vector<std::string> out;
        // A UUID's text has 36 characters, so cutting the first 34 leaves the last two: the id
        // ending in 00000a becomes "0a". An id shorter than 34 characters would throw. In the
        // expected lines status 1 is started, 2 completed and 3 failed, and an event without an
        // error ends in a space.
        for (const auto& event : events_)
            out.push_back(event.id.substr(34) + " " + event.name + " " +
                          std::to_string(static_cast<int>(event.status)) + " " + event.error.value_or(""));
        return out;
    }

private:
    // Mutable because lines() is const and still has to lock it.
    mutable base::Mutex mutex_;
    std::vector<ProgressEvent> events_ INSTALLER_GUARDED_BY(mutex_);
};

// A depends on nothing, B on A; both charts come from one repository that
// helm does not know yet, and only A's chart exists in it.
constexpr const char* two_modules = R"yaml(bundles:
  - id: 00000000-0000-0000-0000-00000000000b
    name: B
    version: "1"
    namespace: shared
    description: b
    dependencies: [00000000-0000-0000-0000-00000000000a]
    charts:
      - {name: missing, version: "2.0.0", repository: "https://charts.example/stable"}
  - id: 00000000-0000-0000-0000-00000000000a
    name: A
    version: "1"
    namespace: shared
    description: a
    charts:
      - {name: web, version: "1.0.0", repository: "https://charts.example/stable"}
      - {name: api, version: "1.0.0", repository: "https://charts.example/stable", namespace: other}
)yaml";

// Gives each test a context with a cluster, a registry and a recording sink, and with module B
// alone selected. Tests change the configuration before they call run_bundle, which reads it
// during the call.
class BundleRun : public ::testing::Test {
protected:
    BundleRun() : context_(config::Config{}, dir_.path().string()) {
        installer_tests::write_file(dir_.path() / "kubeconfig", "apiVersion: v1\nkind: Config\n");
        context_.state.kubernetes_cluster = config::KubernetesCluster{
            "prod", "https://api", config::KubeconfigFile{(dir_.path() / "kubeconfig").string(), {}}};
        // Both the user name and the password are empty, which the first test relies on when it
        // expects no registry login.
        context_.config.settings.harbor = config::HarborConfig{"registry.example", "", base::SecretText()};
        // Only B is named; A gets into the install order as B's dependency.
        context_.config.products =
            config::BundleInput{{base::Uuid::parse("00000000-0000-0000-0000-00000000000b").value()}, {}};
        context_.progress = sink_;
    }

    // Must stay declared before context_: members are initialized in declaration order, and the
    // constructor passes this directory's path to context_.
    base::TempDir dir_ = std::move(*base::TempDir::create("bundle-run"));
    ToolStandIns tools_;
    // Shared with the context, so the test can still read the events after the run.
    std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
    Context context_;
    installer_tests::FakeClusterWrites writes_;
};

// The catalog lists B before A, and only B is selected, so A coming first shows that the order
// follows the dependencies. A then deploys both its charts, and B fails because its chart is not
// in the repository.
TEST_F(BundleRun, DeploysInOrderAndStopsAtTheFirstFailingModule) {
    tools_.set_scenario({{"charts", {"charts-example/web@1.0.0", "charts-example/api@1.0.0"}}});
    auto catalog = catalog::parse_bundle_catalog(two_modules);
    ASSERT_TRUE(catalog.has_value()) << catalog.error().report_text();

    auto run = run_bundle(*catalog, context_, {}, writes_);
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error().message(), "Failed to verify all charts exist in their repositories");
    EXPECT_EQ(sink_->lines(), (std::vector<std::string>{
                                  "0a Installing A 1 ",
                                  "0a Installing A 2 ",
                                  "0b Installing B 1 ",
                                  "0b Installing B 3 Failed to verify all charts exist in their repositories",
                              }));
    // The failed module stays recorded so that the next run retries it.
    EXPECT_EQ(context_.state.installed_modules.size(), 2u);
    // Both modules share one repository: added once, found by URL after.
    EXPECT_EQ(tools_.calls_starting({"repo", "add"}).size(), 1u);
    // The fixture's registry has no password, and without one no login is made.
    EXPECT_TRUE(tools_.calls_starting({"registry", "login"}).empty());
    // Both writes belong to A, whose charts live in "shared" and "other". B also uses "shared",
    // but it fails at the chart check before it writes a namespace, so that name appears once.
    EXPECT_EQ(writes_.writes(), (std::vector<std::string>{"namespace other", "namespace shared"}));
    // A's two charts are counted; B's chart, which never got past the check, adds to neither
    // number.
    EXPECT_EQ(context_.telemetry->chart_counters(), (telemetry::ChartCounters{2, 0}));
    // This catalog defines no value providers, so the run leaves the context with none.
    EXPECT_TRUE(context_.value_providers.empty());
}

// The catalog's rendering is the first module's work: its step runs while
// the catalog renders, and fails when the rendering does (here a host name
// printed with no domain set), rather than stay running.
TEST_F(BundleRun, TheFirstModuleRunsWhileTheCatalogRendersAndFailsWithIt) {
    std::string unrenderable = two_modules;
    // Matches A's description alone, as B's reads "description: b", so the rendering fails on a
    // text of the module whose step is announced first. The new value is quoted because a bare [[
    // would open a YAML list.
    const std::string description = "description: a\n";
    unrenderable.replace(unrenderable.find(description), description.size(),
                         "description: \"[[ values.global.hostname ]]\"\n");
    auto catalog = catalog::parse_bundle_catalog(unrenderable);
    ASSERT_TRUE(catalog.has_value()) << catalog.error().report_text();

    auto run = run_bundle(*catalog, context_, {}, writes_);
    ASSERT_FALSE(run.has_value());
    // There is no line for B: the run ends before the loop, and the failed event carries the same
    // message as the returned error.
    EXPECT_EQ(sink_->lines(), (std::vector<std::string>{
                                  "0a Installing A 1 ",
                                  "0a Installing A 3 " + run.error().message(),
                              }));
    EXPECT_TRUE(tools_.calls_starting({"repo", "add"}).empty());
    EXPECT_TRUE(writes_.writes().empty());
}

// Two refusals at different depths: the first comes before any step is announced, the second
// inside deploy_module, after the charts were found but before any of them is installed.
TEST_F(BundleRun, RefusesARunWithoutProductsOrWithANamespaceItCannotLabel) {
    auto catalog = catalog::parse_bundle_catalog(two_modules);
    ASSERT_TRUE(catalog.has_value());
    context_.config.products.reset();
    EXPECT_EQ(run_bundle(*catalog, context_, {}, writes_).error().message(), "No BundleInput in context");
    // The products check returns before the first module is announced, so not even a started event
    // is sent.
    EXPECT_TRUE(sink_->lines().empty());

    // A namespace that cannot be labelled fails the module rather than
    // reporting it deployed.
    tools_.set_scenario({{"charts", {"charts-example/web@1.0.0", "charts-example/api@1.0.0"}}});
    // Fills in the products that were reset above, this time with A alone, which has no
    // dependencies.
    context_.config.products =
        config::BundleInput{{base::Uuid::parse("00000000-0000-0000-0000-00000000000a").value()}, {}};
    // This is the first write A makes, so the failure leaves "shared" untried.
    writes_.fail("namespace other", "namespaces \"other\" is forbidden");
    auto run = run_bundle(*catalog, context_, {}, writes_);
    ASSERT_FALSE(run.has_value());
    // The chain runs from the outermost context to the cluster's own answer, and the middle entry
    // names the namespace concerned.
    EXPECT_EQ(run.error().chain(),
              (std::vector<std::string>{"Failed to ensure bundle namespaces", "Failed to ensure namespace 'other'",
                                        "namespaces \"other\" is forbidden"}));
    // The fake records a write even when it makes it fail, so the refused one is listed.
    EXPECT_EQ(writes_.writes(), std::vector<std::string>{"namespace other"});
    EXPECT_TRUE(tools_.calls_starting({"upgrade"}).empty());
    EXPECT_TRUE(tools_.calls_starting({"install"}).empty());
}

// One module with an operator and a chart that needs a secret.
constexpr const char* operator_and_secret = R"yaml(secret-providers:
  smtp:
    secret: {namespace: mail, name: smtp, type: opaque}
bundles:
  - id: 00000000-0000-0000-0000-00000000000a
    name: A
    version: "1"
    namespace: shared
    description: a
    operators:
      - {name: certs, version: '1', namespace: cert-system, kubectl_yaml_path: certs.yaml}
    charts:
      - {name: web, version: "1.0.0", repository: "https://charts.example/stable", secret-providers: [smtp]}
)yaml";

// Namespaces, then operators, then secrets, then charts: each write waits
// for the one before it, and the first that fails leaves the charts alone.
TEST_F(BundleRun, ClusterWritesComeInPhaseOrderAndAFailedOneStopsTheModule) {
    tools_.set_scenario({{"charts", {"charts-example/web@1.0.0"}}});
    auto catalog = catalog::parse_bundle_catalog(operator_and_secret);
    ASSERT_TRUE(catalog.has_value()) << catalog.error().report_text();
    context_.config.products =
        config::BundleInput{{base::Uuid::parse("00000000-0000-0000-0000-00000000000a").value()}, {}};

    // One run: the write made to fail, or an empty string for none, then the writes expected up to
    // and including that one, and the outermost error message, empty when the run should succeed.
    struct Case {
        std::string failing;
        std::vector<std::string> writes;
        std::string error;
    };
    // The order is the point of the list: both namespaces, the operator's included, come before
    // the operator, and the secrets come last. A failure at "operator certs" therefore leaves the
    // first three entries, while one at "secrets A" leaves all four.
    const std::vector<std::string> all{"namespace cert-system", "namespace shared", "operator certs", "secrets A"};
    for (const Case& c : {
             Case{"", all, ""},
             Case{"operator certs", {all[0], all[1], all[2]}, "Failed to install operator"},
             Case{"secrets A", all, "Failed to create chart secrets"},
         }) {
        SCOPED_TRACE(c.failing);
        // A new fake for each case keeps recorded writes and planned failures from carrying over.
        // The tools are shared between cases, so their calls are cleared instead; the context is
        // shared too and keeps its state from the case before.
        installer_tests::FakeClusterWrites writes;
        if (!c.failing.empty()) writes.fail(c.failing, "refused");
        tools_.clear_calls();
        auto run = run_bundle(*catalog, context_, {}, writes);
        EXPECT_EQ(writes.writes(), c.writes);
        if (c.error.empty()) {
            ASSERT_TRUE(run.has_value()) << run.error().chained_text();
            // The successful case shows that web is installed once the secrets are written, which
            // gives the empty install lists of the failing cases their meaning.
            EXPECT_EQ(tools_.calls_starting({"install", "web"}).size(), 1u);
            continue;
        }
        ASSERT_FALSE(run.has_value());
        EXPECT_EQ(run.error().chain(), (std::vector<std::string>{c.error, "refused"}));
        // Both commands are checked, because either one would mean that a chart was reached after
        // the failed write.
        EXPECT_TRUE(tools_.calls_starting({"install"}).empty());
        EXPECT_TRUE(tools_.calls_starting({"upgrade"}).empty());
    }
}

// One module whose second chart names a value provider no catalog defines.
constexpr const char* unknown_provider = R"yaml(values:
  tier: from-catalog
  kept: yes-kept
bundles:
  - id: 00000000-0000-0000-0000-00000000000a
    name: A
    version: "1"
    namespace: shared
    description: a
    charts:
      - {name: web, version: "1.0.0", repository: "https://charts.example/stable"}
      - {name: api, version: "1.0.0", repository: "https://charts.example/stable", value-providers: [mystery]}
)yaml";

// The provider's name is looked up per chart, so the run gets as far as web before api fails. The
// total check comes earlier and sees the same charts, but it lets the unknown name through.
TEST_F(BundleRun, ChartValuesLoginAndAnUnknownValueProvider) {
    tools_.set_scenario({{"charts", {"charts-example/web@1.0.0", "charts-example/api@1.0.0"}}});
    auto catalog = catalog::parse_bundle_catalog(unknown_provider);
    ASSERT_TRUE(catalog.has_value()) << catalog.error().report_text();
    context_.config.settings.harbor = config::HarborConfig{"registry.example", "", base::SecretText("pw")};
    // Uses the same key as the catalog's "tier", so one of the two values has to give way, while
    // "kept" exists only in the catalog.
    context_.config.products = config::BundleInput{{base::Uuid::parse("00000000-0000-0000-0000-00000000000a").value()},
                                                   platform::yaml::JsonValue(json{{"tier", "from-config"}})};

    auto run = run_bundle(*catalog, context_, {}, writes_);
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error().message(), "Unknown value-provider 'mystery' on chart 'api'");

    // An empty user name with a password still logs in, the password kept
    // off the command line.
    const auto logins = tools_.calls_starting({"registry", "login", "registry.example"});
    ASSERT_EQ(logins.size(), 1u);
    // Compares whole arguments, so it catches the password passed as an argument of its own.
    for (const auto& arg : logins[0].args) EXPECT_NE(arg, "pw");

    // The chart before the failing one is deployed, over the catalog's values
    // with the configuration's merged in.
    const auto installs = tools_.calls_starting({"install", "web"});
    ASSERT_EQ(installs.size(), 1u);
    ASSERT_TRUE(installs[0].values_file_text.has_value());
    // Finding "from-config" shows that the configuration's value reached the chart, and "yes-kept"
    // that the merge left the catalog's other keys in place.
    EXPECT_NE(installs[0].values_file_text->find("from-config"), std::string::npos);
    EXPECT_NE(installs[0].values_file_text->find("yes-kept"), std::string::npos);
    EXPECT_TRUE(tools_.calls_starting({"install", "api"}).empty());
}

// Values every chart is given, a provider two charts name, and charts'
// own values over them, across two modules: each chart gets its own
// values, written once.
constexpr const char* shared_values = R"yaml(values:
  shared: {tier: catalog, list: [1, 2], nested: {a: 1, b: 2}}
value-providers:
  platform-core:
    mapping: {provided: "'from-provider'"}
bundles:
  - {id: 00000000-0000-0000-0000-00000000000b, name: B, version: "1", namespace: shared, description: b,
     dependencies: [00000000-0000-0000-0000-00000000000a], charts: [
       {name: db, version: "1.0.0", repository: "https://charts.example/stable", values: {shared: {list: [9]}},
        value-providers: [platform-core]},
       {name: ui, version: "1.0.0", repository: "https://charts.example/stable"}]}
  - {id: 00000000-0000-0000-0000-00000000000a, name: A, version: "1", namespace: shared, description: a, charts: [
       {name: web, version: "1.0.0", repository: "https://charts.example/stable", values: {shared: {nested: {b: 3}}}},
       {name: api, version: "1.0.0", repository: "https://charts.example/stable", value-providers: [platform-core]}]}
)yaml";

// Covers the three layers together: the catalog's values, the configuration's over them, and each
// chart's own on top. B is the selected module and brings in A, so all four charts are installed
// in one run and a value leaking from one chart to the next would show.
TEST_F(BundleRun, EveryChartIsGivenItsOwnValuesOverTheSharedOnesOnce) {
    tools_.set_scenario({{"charts",
                          {"charts-example/web@1.0.0", "charts-example/api@1.0.0", "charts-example/db@1.0.0",
                           "charts-example/ui@1.0.0"}}});
    auto catalog = catalog::parse_bundle_catalog(shared_values);
    ASSERT_TRUE(catalog.has_value()) << catalog.error().report_text();
    // Replaces only shared.tier; the list and the nested object still come from the catalog.
    context_.config.products->values = platform::yaml::JsonValue(json{{"shared", {{"tier", "config"}}}});

    auto run = run_bundle(*catalog, context_, {}, writes_);
    ASSERT_TRUE(run.has_value()) << run.error().chained_text();
    // Objects merge key by key, while a list is replaced whole. For web, nested {a: 1, b: 2} with
    // the chart's {b: 3} gives {a: 1, b: 3}; for db, [1, 2] with [9] gives [9]. The comparison is
    // on exact text, which works because the JSON library keeps object keys sorted. Only api and
    // db name the provider, so only they have "provided".
    const std::vector<std::pair<std::string, std::string>> expected{
        {"web", R"({"global":null,"shared":{"list":[1,2],"nested":{"a":1,"b":3},"tier":"config"}})"},
        {"api",
         R"({"global":null,"provided":"from-provider","shared":{"list":[1,2],"nested":{"a":1,"b":2},"tier":"config"}})"},
        {"db",
         R"({"global":null,"provided":"from-provider","shared":{"list":[9],"nested":{"a":1,"b":2},"tier":"config"}})"},
        {"ui", R"({"global":null,"shared":{"list":[1,2],"nested":{"a":1,"b":2},"tier":"config"}})"},
    };
    for (const auto& [chart, values] : expected) {
        const auto installs = tools_.calls_starting({"install", chart});
        ASSERT_EQ(installs.size(), 1u) << chart;
        // The left side is optional, so an install without a values file fails the comparison too.
        EXPECT_EQ(installs[0].values_file_text, values) << chart;
    }
}

// An install whose charts would be given more than the bound in all is
// refused before the first module's cluster work: its every chart is given
// the catalog's text of 100 kB (with the configuration's values, an object:
// none would replace the catalog's).
TEST_F(BundleRun, AnInstallPastTheTotalIsRefusedBeforeAnyChart) {
    constexpr std::uint64_t text_bytes = 100'000;
    // Rounds down and adds one, so the texts together always pass the bound: a bound of 250,000
    // would give 3 modules and 300,000 bytes.
    const std::uint64_t modules = catalog::max_install_values_bytes / text_bytes + 1;
    // The large text is written as an expression, so the catalog's source stays small and the
    // value grows only when it is rendered.
    std::string text = "values: {big: \"[[ 'x' * " + std::to_string(text_bytes) + " ]]\"}\nbundles:\n";
    // The ids count from 1 in hexadecimal, so m0's ends in "01". The fixture selects only the id
    // ending in 0b, yet m0 is expected first, because these modules are marked as system ones.
    // Doubled braces are how fmt prints a single one.
    for (std::uint64_t i = 0; i < modules; ++i)
        text += fmt::format(
            "  - {{id: 00000000-0000-0000-0000-{:012x}, name: m{}, version: '1', namespace: n, description: d, "
            "system: true, charts: [{{name: c{}, version: '1', repository: 'https://charts.example/stable'}}]}}\n",
            i + 1, i, i);
    auto catalog = catalog::parse_bundle_catalog(text);
    ASSERT_TRUE(catalog.has_value()) << catalog.error().report_text();
    context_.config.products->values = platform::yaml::JsonValue(json::object());

    auto run = run_bundle(*catalog, context_, {}, writes_);
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error().message(),
              fmt::format("The values this install would give its charts come to more than the limit of {} bytes for "
                          "one install: the catalog gives its charts too many values to install.",
                          catalog::max_install_values_bytes));
    // The step was announced before rendering, so the refusal has to close it; no other module is
    // mentioned.
    EXPECT_EQ(sink_->lines(), (std::vector<std::string>{
                                  "01 Installing m0 1 ",
                                  "01 Installing m0 3 " + run.error().message(),
                              }));
    // No tool is called at all, not even to add a repository, so the check comes before the charts
    // are looked up.
    EXPECT_TRUE(tools_.calls().empty());
    EXPECT_TRUE(writes_.writes().empty());
}

// The install's stop ends the catalog's work apart, here a rendering that
// spends minutes in one call the engine never charges. Nothing is deployed.
TEST_F(BundleRun, TheStopEndsTheCatalogsWorkApart) {
    // The added line is not indented, so it becomes a top-level key after the bundles. Parsing
    // does not evaluate the expression, which is why the catalog loads at once and the time is
    // spent in rendering.
    auto catalog = catalog::parse_bundle_catalog(
        std::string(two_modules) +
        "values: {probe: \"[[ range(60000)|map(attribute='.' * 10000, default=0)|list|length ]]\"}\n");
    ASSERT_TRUE(catalog.has_value()) << catalog.error().report_text();
    // Declared before the thread that uses it: locals are destroyed in reverse order, so the
    // jthread joins first and never touches a destroyed stop source.
    std::stop_source stop;
    std::jthread stopper([&] {
        // Gives the rendering time to begin, so that the stop arrives during the work rather than
        // before it.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop.request_stop();
    });
    auto run = run_bundle(*catalog, context_, stop.get_token(), writes_);
    ASSERT_FALSE(run.has_value());
    // Under a loaded sanitizer build the stop may find the renderer in an
    // earlier phase, or before it names one; the stop ends it either way.
    const std::string message = run.error().message();
    EXPECT_TRUE(message.starts_with("stopped: rendering was stopped") && message.ends_with(" (in <string>)"))
        << message;
    // A stop is reported like any other early failure: the first module's step, already started,
    // is closed with the returned message.
    EXPECT_EQ(sink_->lines(), (std::vector<std::string>{
                                  "0a Installing A 1 ",
                                  "0a Installing A 3 " + run.error().message(),
                              }));
    EXPECT_TRUE(writes_.writes().empty());
}

}  // namespace
}  // namespace installer_commons::engine::bundle
