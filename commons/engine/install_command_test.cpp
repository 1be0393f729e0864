#include "commons/engine/install_command.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "commons/base/files.h"
#include "commons/base/log.h"
#include "commons/config/config_test_support.h"
#include "commons/engine/bundle/helm_chart_source.h"
#include "commons/engine/store/file_store.h"
#include "tests/support/fake_executor.h"
#include "tests/support/tool_stand_in.h"

namespace installer_commons::engine {
namespace {

using installer_tests::FakeExecutor;
using installer_tests::FakeScript;
using installer_tests::Journal;
using nlohmann::json;

// Keeps every event the command sends, as the window would receive it.
// Only an installation holding the installer's lock emits, and the tests
// read after it ended, so no lock of its own is needed.
class RecordingEmitter final : public EventEmitter {
public:
    base::Status emit(std::string_view event, std::string_view payload) override {
        EXPECT_EQ(event, "install-progress");
        payloads_.emplace_back(payload);
        return {};
    }
    const std::vector<std::string>& payloads() const { return payloads_; }
    std::vector<json> events() const {
        std::vector<json> out;
        for (const auto& payload : payloads()) out.push_back(json::parse(payload));
        return out;
    }
    // "status id" per event.
    std::vector<std::string> summary() const {
        std::vector<std::string> out;
        for (const json& event : events())
            out.push_back(event["status"].get<std::string>() + " " + event["id"].get<std::string>());
        return out;
    }

private:
    std::vector<std::string> payloads_;
};

class ScriptedLister final : public bundle::DeployedChartLister {
public:
    ScriptedLister(base::Result<helm::DeployedCharts> answer, bool hang, std::stop_token stop)
        : answer_(std::move(answer)), hang_(hang), stop_(std::move(stop)) {}
    // sleep_for gives false when the stop request cuts it short. The wait uses real time, as the
    // forecast limit does, and ends after 30 seconds, so a lister that is never stopped still
    // answers.
    base::Result<helm::DeployedCharts> list_deployed_charts() override {
        // A hanging helm: only a stop request (its child killed) ends it.
        if (hang_ && !base::real_clock().sleep_for(std::chrono::seconds(30), stop_))
            return std::unexpected(base::Error("Failed to list deployed Helm charts: killed"));
        return answer_;
    }

private:
    base::Result<helm::DeployedCharts> answer_;
    bool hang_;
    std::stop_token stop_;
};

// The helm side of the forecast: counts the clients asked for and answers
// as scripted.
class ScriptedChartSource final : public bundle::DeployedChartSource {
public:
    // The cluster name is recorded before the client check, so clusters counts requests that fail
    // too. The lister gets copies of listing and hang as they stand now; later changes reach only
    // the next request.
    base::Result<std::unique_ptr<bundle::DeployedChartLister>> for_cluster(
        std::shared_ptr<const cluster::ClusterConnection> connection, std::stop_token stop) override {
        clusters.push_back(connection->cluster().name);
        if (!client) return std::unexpected(base::Error("Helm binary not found in PATH"));
        return std::make_unique<ScriptedLister>(listing, hang, std::move(stop));
    }
    bool client = true;
    bool hang = false;
    base::Result<helm::DeployedCharts> listing = helm::DeployedCharts{};
    std::vector<std::string> clusters;
};

// Leaving steps out omits install_steps, and the tests then expect both vm and k8s to run. An
// empty array is not null, so it is written and selects nothing.
json wizard_config(bool mock, json steps = json()) {
    json config = {{"settings", {{"name", "demo"}, {"env", ""}}}, {"autoFilledWithMockData", mock}};
    if (!steps.is_null()) config["install_steps"] = std::move(steps);
    return config;
}

// Holds one scripted set-up per test. The executors are given shared pointers to the scripts, so
// an action set after the installer was built still takes effect. shared is declared last and thus
// destroyed first, before the clock and the directory it was built with.
class InstallCommandTest : public ::testing::Test {
protected:
    InstallCommandTest() {
        vm->name = "Provision Virtual Machines";
        vm->id = "vm";
        k8s->name = "Kubernetes Cluster Provisioning";
        k8s->id = "k8s";
        bundle->name = "Bundle";
        bundle->id = "bundle";
        // The weights cover the three cases of the mock pacing: below the lower bound, between the
        // bounds and above the upper one.
        vm->steps = std::vector<StepInfo>{{"vm", "Provision Virtual Machines", 10}};
        k8s->steps = std::vector<StepInfo>{{"k8s-a", "Gather", 100}, {"k8s-b", "Provision", 1000}};
        // Not applicable and never completed, so the bundle stays out of the pending steps and the
        // runs.
        bundle->applicable = false;
    }

    // Builds the installer once and returns the same one afterwards. The creation takes no lock,
    // so a test with threads must call this before it starts them.
    SharedInstaller& installer() {
        if (!shared) {
            auto store = std::make_shared<store::FileStore>(dir.string());
            Context context(config::Config{}, dir.string());
            // Takes up a stored state if there is one; a failed load and an empty store both leave
            // the fresh context.
            if (auto stored = store->load(); stored && *stored) context.restore(**stored);
            std::vector<std::unique_ptr<Executor>> tree;
            for (auto& script : {vm, k8s, bundle}) tree.push_back(std::make_unique<FakeExecutor>(script, journal));
            shared.emplace(Installer(std::move(context), std::move(tree), store,
                                     std::make_shared<telemetry::TelemetryCollector>(), clock));
        }
        return *shared;
    }

    // Runs install with the test's current events, charts and limit, so changes between runs take
    // effect. The environment passed here is empty and serves parsing only; the mock trigger is
    // read from the installer's context.
    std::expected<void, std::string> run(const json& config, bundle::DeployedChartSource* helm = nullptr) {
        InstallServices services{installer(), events, helm ? *helm : charts, clock, forecast_limit};
        return install(config, base::Environment{}, services);
    }

    base::TempDir root = base::TempDir::create("install-command-").value();
    std::filesystem::path dir = root.path() / "state";
    std::shared_ptr<FakeScript> vm = std::make_shared<FakeScript>();
    std::shared_ptr<FakeScript> k8s = std::make_shared<FakeScript>();
    std::shared_ptr<FakeScript> bundle = std::make_shared<FakeScript>();
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    std::shared_ptr<RecordingEmitter> events = std::make_shared<RecordingEmitter>();
    ScriptedChartSource charts;
    base::FakeClock clock;
    std::chrono::milliseconds forecast_limit = bundle::forecast_time_limit;
    std::optional<SharedInstaller> shared;
};

TEST_F(InstallCommandTest, MockRunAnnouncesAndPlaysTheSelectedStepsWithoutRunningThem) {
    ASSERT_TRUE(run(wizard_config(true)));
    EXPECT_EQ(events->summary(),
              (std::vector<std::string>{"pending vm", "pending k8s-a", "pending k8s-b", "started vm", "completed vm",
                                        "started k8s-a", "completed k8s-a", "started k8s-b", "completed k8s-b"}));
    // The pending event carries the weight; the started event for the same step, at index 3 after
    // three pending ones, does not.
    EXPECT_EQ(events->payloads()[0],
              R"({"id":"vm","name":"Provision Virtual Machines","status":"pending","weight":10})");
    EXPECT_EQ(events->payloads()[3], R"({"id":"vm","name":"Provision Virtual Machines","status":"started"})");
    using std::chrono::milliseconds;
    // Weights 10, 100 and 1000 times 30 give 300, 3000 and 30000 milliseconds, held between 500
    // and 4000.
    EXPECT_EQ(clock.sleeps(),
              (std::vector<std::chrono::nanoseconds>{milliseconds(500), milliseconds(3000), milliseconds(4000)}));
    // Nothing real happened: no executor ran, no chart client was asked for and no state file was
    // written.
    EXPECT_TRUE(journal->of("execute").empty());
    EXPECT_TRUE(charts.clusters.empty());
    EXPECT_FALSE(std::filesystem::exists(dir / "meta.yaml"));
    // The command leaves its configuration and sink behind.
    auto access = installer().lock();
    EXPECT_EQ(access->context().config.settings.name, "demo");
    EXPECT_NE(std::dynamic_pointer_cast<FrontendProgressSink>(access->context().progress), nullptr);
}

TEST_F(InstallCommandTest, MockFailureNamesAStepByIdOrPosition) {
    struct Case {
        const char* trigger;
        std::string answer;  // "" for success
        std::vector<std::string> after_pending;
    };
    // Positions count from zero over the steps, not the executors: "1" is k8s-a, the first of the
    // two k8s steps. "01" matches neither an id nor a position, so that run succeeds.
    const Case cases[] = {
        {"1", "Mock install failed at step k8s-a", {"started vm", "completed vm", "started k8s-a", "failed k8s-a"}},
        {"k8s-b",
         "Mock install failed at step k8s-b",
         {"started vm", "completed vm", "started k8s-a", "completed k8s-a", "started k8s-b", "failed k8s-b"}},
        {"0", "Mock install failed at step vm", {"started vm", "failed vm"}},
        {"01",
         "",
         {"started vm", "completed vm", "started k8s-a", "completed k8s-a", "started k8s-b", "completed k8s-b"}},
    };
    for (const Case& c : cases) {
        // The temporary lock ends with this statement; held any longer, it would block the run
        // below.
        installer().lock()->context().environment = base::Environment{{"INSTALLER_MOCK_FAIL", c.trigger}};
        events = std::make_shared<RecordingEmitter>();
        auto answer = run(wizard_config(true));
        EXPECT_EQ(answer ? std::string() : answer.error(), c.answer) << c.trigger;
        auto summary = events->summary();
        // Drops the three pending events, which are the same in every case.
        summary.erase(summary.begin(), summary.begin() + 3);
        EXPECT_EQ(summary, c.after_pending) << c.trigger;
        if (!c.answer.empty()) {
            EXPECT_EQ(events->events().back()["error"], "Mock failure for UI testing");
            EXPECT_EQ(events->events().back()["detail"], "Triggered by INSTALLER_MOCK_FAIL.");
        }
    }
}

TEST_F(InstallCommandTest, MockRunWithoutStepsAnswersAtOnce) {
    ASSERT_TRUE(run(wizard_config(true, json::array())));
    EXPECT_TRUE(events->events().empty());
    EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(InstallCommandTest, UnreadableConfigurationAnswersWithoutTakingTheLock) {
    // Held while another thread runs the command, which can answer only if parsing fails before
    // the lock is asked for. The call also builds the installer before that thread starts.
    auto held = installer().lock();
    auto answer = std::async(std::launch::async, [&] { return run(json{{"settings", {{"name", ""}}}}); });
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(answer.get().error(), "Failed to parse config: missing field `env`");
    EXPECT_TRUE(events->events().empty());
    EXPECT_EQ(held->context().config.settings.name, "");
}

TEST_F(InstallCommandTest, RealRunExecutesTheSelectedStepsAndForecastsOnlyWithAPersistedCluster) {
    // The text "true" is no mock flag.
    json config = wizard_config(false);
    config["autoFilledWithMockData"] = "true";
    ASSERT_TRUE(run(config));
    EXPECT_EQ(journal->of("execute"),
              (std::vector<std::string>{"Provision Virtual Machines", "Kubernetes Cluster Provisioning"}));
    EXPECT_TRUE(charts.clusters.empty()) << "a fresh state directory has nothing to forecast";

    // The next run finds a persisted state; once it names a cluster, helm is asked.
    k8s->action = [](Context& context) -> base::Status {
        // The action sets the cluster during the run, after that run's forecast. The run that
        // records it therefore asks for no charts, and the following run is the first that does.
        context.state.kubernetes_cluster =
            config::KubernetesCluster{"prod", "https://api", config::KubeconfigFile{"/kc", {}}};
        return {};
    };
    ASSERT_TRUE(run(wizard_config(false, {"k8s"})));
    EXPECT_TRUE(charts.clusters.empty());
    // Two releases of the same chart in the same namespace: the forecast is expected to keep only
    // the first.
    charts.listing = helm::DeployedCharts{{"a", "chart-1.0", "ns"}, {"b", "chart-1.0", "ns"}};
    ASSERT_TRUE(run(wizard_config(false, {"k8s"})));
    EXPECT_EQ(charts.clusters, std::vector<std::string>{"prod"});
    EXPECT_EQ(installer().lock()->context().deployed_charts, (helm::DeployedCharts{{"a", "chart-1.0", "ns"}}));
}

TEST_F(InstallCommandTest, ForecastFailuresWarnAndLeaveNoForecast) {
    k8s->action = [](Context& context) -> base::Status {
        context.state.kubernetes_cluster =
            config::KubernetesCluster{"prod", "https://api", config::KubeconfigFile{"/kc", {}}};
        return {};
    };
    // Records the cluster; the second run then makes a forecast, which the failing third one has
    // to clear.
    ASSERT_TRUE(run(wizard_config(false)));
    charts.listing = helm::DeployedCharts{{"a", "chart-1.0", "ns"}};
    ASSERT_TRUE(run(wizard_config(false)));
    ASSERT_TRUE(installer().lock()->context().deployed_charts);

    base::log::CaptureSink logs;
    charts.listing = std::unexpected(base::Error("Failed to list deployed Helm charts: cluster unreachable"));
    ASSERT_TRUE(run(wizard_config(false)));
    EXPECT_FALSE(installer().lock()->context().deployed_charts) << "an earlier forecast must not survive";
    EXPECT_EQ(
        logs.matching("Could not list the deployed charts (Failed to list deployed Helm charts: cluster unreachable) "
                      "— forecasting every chart as new")
            .size(),
        1u);

    // A helm that hangs is stopped at the limit, and the run goes on.
    charts.listing = helm::DeployedCharts{{"a", "chart-1.0", "ns"}};
    charts.hang = true;
    forecast_limit = std::chrono::milliseconds(50);
    ASSERT_TRUE(run(wizard_config(false)));
    EXPECT_FALSE(installer().lock()->context().deployed_charts);
    EXPECT_EQ(logs.matching("Could not list the deployed charts (Failed to list deployed Helm charts: helm did not "
                            "answer within 50 milliseconds) — forecasting every chart as new")
                  .size(),
              1u);

    // The request now fails before a lister is made, which gives a different warning.
    charts.client = false;
    ASSERT_TRUE(run(wizard_config(false)));
    EXPECT_EQ(
        logs.matching("Could not create a Helm client to list deployed charts: Helm binary not found in PATH").size(),
        1u);
}

TEST_F(InstallCommandTest, HelmOnPathListsTheRecordedClusterAndIsStoppedWhenItHangs) {
    installer_tests::ToolStandIns tools;
    // web and web2 share a chart and a namespace, and pg has failed; only web is expected in the
    // forecast.
    tools.set_scenario(
        {{"releases",
          {{"apps/web", {{"status", "deployed"}, {"version", "1.0"}, {"values", json::object()}, {"chart", "web-1.0"}}},
           {"apps/web2",
            {{"status", "deployed"}, {"version", "1.0"}, {"values", json::object()}, {"chart", "web-1.0"}}},
           {"db/pg", {{"status", "failed"}, {"version", "2.0"}, {"values", json::object()}, {"chart", "pg-2.0"}}}}}});
    bundle::HelmChartSource helm;
    k8s->action = [](Context& context) -> base::Status {
        // A token record names no kubeconfig file, so the run has to write a temporary one for
        // helm.
        context.state.kubernetes_cluster =
            config::KubernetesCluster{"prod", "https://127.0.0.1:6443",
                                      config::ServiceAccountToken{"https://127.0.0.1:6443", base::SecretText("tok")}};
        return {};
    };
    ASSERT_TRUE(run(wizard_config(false), &helm));
    EXPECT_TRUE(tools.calls().empty()) << "no helm on a fresh state directory";

    ASSERT_TRUE(run(wizard_config(false), &helm));
    const auto listings =
        tools.calls_starting({"list", "--all-namespaces", "--deployed", "--max", "1000", "--output", "json"});
    ASSERT_EQ(listings.size(), 1u);
    EXPECT_EQ(installer().lock()->context().deployed_charts, (helm::DeployedCharts{{"web", "web-1.0", "apps"}}));
    // helm saw the cluster through the temporary kubeconfig of the run's
    // connection, which went when the run ended.
    ASSERT_TRUE(listings[0].kubeconfig_text);
    EXPECT_NE(listings[0].kubeconfig_text->find("https://127.0.0.1:6443"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(listings[0].env.at("KUBECONFIG")));

    base::log::CaptureSink logs;
    tools.set_scenario({{"rules", {{{"args", {"list"}}, {"hang", true}}}}});
    // The warning must name this limit. The 20 seconds below only show that the hanging helm was
    // not waited for without end, with room for a slow machine.
    forecast_limit = std::chrono::milliseconds(300);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(run(wizard_config(false), &helm));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_FALSE(installer().lock()->context().deployed_charts);
    EXPECT_EQ(logs.matching("helm did not answer within 300 milliseconds) — forecasting every chart as new").size(),
              1u);
}

TEST_F(InstallCommandTest, RunFailureAnswersWithTheKindAndStaysUnlocked) {
    k8s->action = [](Context&) -> base::Status { return std::unexpected(base::Error("ansible failed")); };
    auto answer = run(wizard_config(false));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Failed to install: kubernetes provisioning: ansible failed");
    // The failed event carries the executor's id, k8s, and not the id of one of its steps.
    EXPECT_EQ(events->summary().back(), "failed k8s");
    k8s->action = nullptr;
    // A lock kept after the failure would block this call.
    EXPECT_TRUE(run(wizard_config(false)));
}

TEST_F(InstallCommandTest, SecondInstallWaitsForTheFirst) {
    std::promise<void> entered;
    std::promise<void> release;
    auto release_future = release.get_future().share();
    vm->action = [&entered, release_future](Context&) -> base::Status {
        // Tells the test that the first run is inside its executor and so holds the lock. A
        // promise can be set only once, so the second run must not select vm.
        entered.set_value();
        release_future.wait();
        return {};
    };
    installer();
    auto first = std::async(std::launch::async, [&] { return run(wizard_config(false, {"vm"})); });
    entered.get_future().wait();
    auto second = std::async(std::launch::async, [&] { return run(wizard_config(false, {"k8s"})); });
    while (installer().waiting() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The second call is queued on the lock and has to stay there while the first is blocked.
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    release.set_value();
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
    EXPECT_EQ(journal->of("execute"),
              (std::vector<std::string>{"Provision Virtual Machines", "Kubernetes Cluster Provisioning"}));
}

}  // namespace
}  // namespace installer_commons::engine
