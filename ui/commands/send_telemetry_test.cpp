// send_telemetry through the dispatcher, against a stand-in data lake.

#include <gtest/gtest.h>

#include <fstream>

#include "commons/base/files.h"
#include "commons/base/log.h"
#include "commons/config/config_test_support.h"
#include "commons/engine/shared_installer.h"
#include "commons/engine/store/file_store.h"
#include "commons/engine/telemetry/datalake_sink.h"
#include "tests/support/fake_executor.h"
#include "tests/support/https_stand_in.h"
#include "ui/app_setup.h"
#include "ui/command_dispatcher.h"
#include "ui/shell/invoker.h"
#include "ui/test_app.h"

namespace installer_ui_lib {
namespace {

namespace base = installer_commons::base;
namespace engine = installer_commons::engine;
namespace telemetry = installer_commons::engine::telemetry;
using installer_tests::FakeExecutor;
using installer_tests::FakeScript;
using installer_tests::HttpsStandIn;
using installer_tests::StandInReply;
using installer_tests::StandInRequest;
using nlohmann::json;
using testing::Answer;
using testing::rejected;
using testing::resolved;
using namespace std::chrono_literals;

// Both ids are repeated as literals in catalog_text, and they have to match: an id that the
// catalog does not know is left out of the event.
constexpr std::string_view core_id = "11111111-1111-4111-8111-111111111111";
constexpr std::string_view mail_id = "22222222-2222-4222-8222-222222222222";

// Two modules, one nested in the other, as the catalog names them.
constexpr std::string_view catalog_text = R"(bundles:
  - id: 11111111-1111-4111-8111-111111111111
    name: core
    version: 1.4.0
    namespace: core
    description: d
    children:
      - id: 22222222-2222-4222-8222-222222222222
        name: mail
        version: 0.9.1
        namespace: mail
        description: d
)";

// What the wizard sends: machines to create, DNS-01, a domain, two modules,
// and secrets that must never leave in an event.
json wizard_config() {
    // Several values are chosen for what the event must make of them. The host name has spaces
    // around it that must be trimmed, 3 masters and 2 workers must be counted as 5 machines, and
    // an id unknown to the catalog stands between mail and core, which are listed in the opposite
    // order to the catalog.
    return json::parse(
        std::string(R"({"settings":{"name":"demo","env":"prod",)") +
        R"("harbor":{"url":"registry.example.org","username":"robot","password":"harbor-secret"},)"
        R"("ssh":{"user":"root","public_key":{"path":"/k.pub"},"private_key":{"path":"/k"},)"
        R"("private_key_password":"passphrase-secret"},"global":{"hostname":"  platform.example.org "}},)"
        R"("install_steps":["vm","k8s"],)"
        R"("infrastructure":{"type":"full_install","vm_config":{"master_count":3,"worker_count":2},)"
        R"("provider_credentials":{"provider":"virtuozzo","auth_url":"https://cloud.example.org:5000/v3",)"
        R"("username":"u","domain_name":"d","tenant_name":"t","network_name":"n",)"
        R"("network_uuid":"33333333-3333-4333-8333-333333333333",)"
        R"("image_uuid":"44444444-4444-4444-8444-444444444444"}},)"
        R"("products":{"bundles_to_install":[")" +
        std::string(mail_id) + R"(","55555555-5555-4555-8555-555555555555",")" + std::string(core_id) +
        R"("]},"cert_manager":{"type":"dns01","provider":"hetzner","email":"a@example.org",)"
        R"("credentials":{"api-key":"dns-secret"}}})");
}

// Sets up an installer with two scripted steps, a file store in a temporary folder and a local
// HTTPS server in place of the data lake. The collector is shared with the installer, so a test
// can take a snapshot of it without the installer lock.
class SendTelemetry : public ::testing::Test {
protected:
    SendTelemetry() {
        std::ofstream(folder.path() / "catalog.yaml") << catalog_text;
        // The name and the id must differ, because the event uses both: the list of steps carries
        // ids, while failed_step carries the name.
        vm->name = "Provision Virtual Machines";
        vm->id = "vm";
        k8s->name = "Kubernetes Cluster Provisioning";
        k8s->id = "k8s";
        installer_commons::config::Config config;
        config.settings.name = "demo";
        config.install_steps = {installer_commons::config::InstallStep::vm,
                                installer_commons::config::InstallStep::k8s};
        engine::Context context(config, (folder.path() / "state").string());
        context.progress = std::make_shared<installer_tests::RecordingSink>();
        std::vector<std::unique_ptr<engine::Executor>> tree;
        tree.push_back(std::make_unique<FakeExecutor>(vm, nullptr));
        tree.push_back(std::make_unique<FakeExecutor>(k8s, nullptr));
        // This is the one fact in the collector before any run or call; the test of refused
        // arguments relies on that.
        collector->set_deployment_id("deployment-7");
        installer = std::make_shared<engine::SharedInstaller>(engine::Installer(
            std::move(context), std::move(tree),
            std::make_shared<engine::store::FileStore>((folder.path() / "state").string()), collector));
        test_app.app.manage(ManagedInstaller{installer});
        // Makes the command load the small catalog written above.
        test_app.app.manage(base::Environment{{"INSTALLER_BUNDLE", (folder.path() / "catalog.yaml").string()}});
        auto started = HttpsStandIn::start([](const StandInRequest&) { return StandInReply{.status = 201}; });
        EXPECT_TRUE(started) << started.error().chained_text();
        datalake = std::move(*started);
        test_app.app.manage(telemetry::TelemetryDestination{.endpoint = datalake->url(),
                                                            .certificate_authority_pem = datalake->ca_pem()});
    }

    // A failed run, then a retry that succeeds, as an operator would make them.
    void run_failing_then_retried() {
        // Makes the second step fail after the first has completed. Each lock() below is a
        // temporary that is released at the end of its statement, so the retry can take the lock
        // again.
        k8s->action = [](engine::Context&) -> base::Status { return base::fail("the playbook failed"); };
        ASSERT_FALSE(installer->lock()->run());
        // Without an action the scripted step succeeds.
        k8s->action = nullptr;
        ASSERT_TRUE(installer->lock()->run());
    }

    Answer invoke(const json& payload) {
        testing::AnswerBox box;
        invoker.invoke("send_telemetry", payload.dump(), box.sink());
        auto answer = box.wait();
        EXPECT_TRUE(answer.has_value()) << "send_telemetry was not answered";
        // A missing answer becomes an ordinary failed answer, so the caller's comparison fails too
        // and nothing empty is dereferenced.
        return answer.value_or(Answer{false, "no answer"});
    }

    base::TempDir folder = base::TempDir::create("send-telemetry-").value();
    std::shared_ptr<FakeScript> vm = std::make_shared<FakeScript>();
    std::shared_ptr<FakeScript> k8s = std::make_shared<FakeScript>();
    std::shared_ptr<telemetry::TelemetryCollector> collector = std::make_shared<telemetry::TelemetryCollector>();
    std::shared_ptr<engine::SharedInstaller> installer;
    std::unique_ptr<HttpsStandIn> datalake;
    testing::TestApp test_app;
    // Has to stay below test_app: members are constructed in the order of declaration, and this
    // one is built from test_app.app.
    shell::Invoker invoker{test_app.app, shell::Plugins{}, command_dispatcher};
};

TEST_F(SendTelemetry, OptingInPostsOneRecordOfEveryRunWithTheConfigurationsFacts) {
    run_failing_then_retried();
    EXPECT_EQ(invoke({{"event", "complete"}, {"config", wizard_config()}, {"telemetryEnabled", true}}),
              resolved(nullptr));

    auto requests = datalake->requests();
    // There were two runs but one call, so there is one request.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/api/data-lake/v2/events");
    const json body = json::parse(requests[0].body);
    const json& record = body["records"][0];
    EXPECT_EQ(record["name"], "installer.installation_complete");
    // The exact body of what the collector held, with the record's own id and times.
    EXPECT_EQ(requests[0].body,
              telemetry::datalake_body(
                  telemetry::InstallerState::complete, collector->snapshot(),
                  base::Uuid::parse(record["id"].get<std::string>()).value(),
                  base::SystemTime(std::chrono::milliseconds(record["time_triggered"].get<std::int64_t>())),
                  base::SystemTime(std::chrono::milliseconds(record["time_sent"].get<std::int64_t>()))));

    // The values in data are strings, even the counts; bundles and steps are JSON text inside a
    // string, which is why steps is parsed a second time below.
    const json& data = record["data"];
    EXPECT_EQ(data["install_kind"], "full_install");
    EXPECT_EQ(data["provider"], "virtuozzo");
    // 3 masters and 2 workers make 5, for the machines as well as for the cluster.
    EXPECT_EQ(data["vm_count"], "5");
    EXPECT_EQ(data["k8s_cluster_size"], "5");
    EXPECT_EQ(data["ssl_option"], "dns01");
    EXPECT_EQ(data["domain"], "platform.example.org");
    EXPECT_EQ(data["deployment_id"], "deployment-7");
    // The order is that of the configuration, mail before core, and the unknown id between them
    // has gone.
    EXPECT_EQ(data["bundles"], R"([{"name":"mail","version":"0.9.1"},{"name":"core","version":"1.4.0"}])");
    // The failure of the first run is still reported although the retry succeeded.
    EXPECT_EQ(data["failed_step"], "Kubernetes Cluster Provisioning");
    std::vector<std::string> outcomes;
    for (const auto& step : json::parse(data["steps"].get<std::string>()))
        outcomes.push_back(step["id"].get<std::string>() + " " + step["outcome"].get<std::string>());
    // Two steps in two runs give four entries. The retry skips vm, which had completed, and runs
    // k8s again.
    EXPECT_EQ(outcomes, (std::vector<std::string>{"vm completed", "k8s failed", "vm skipped", "k8s completed"}));
    // Searches the whole request body, so a secret is found in whatever field it might appear.
    for (const char* secret : {"harbor-secret", "passphrase-secret", "dns-secret"})
        EXPECT_EQ(requests[0].body.find(secret), std::string::npos) << secret;
}

// The collector is filled before the sink is chosen, so opting out stops the sending but not the
// recording. The event is given as {"failed": null} here, which takes the object form through the
// dispatcher too.
TEST_F(SendTelemetry, OptingOutSendsNothingAndStillRecordsTheFacts) {
    EXPECT_EQ(invoke({{"event", json{{"failed", nullptr}}}, {"config", wizard_config()}, {"telemetryEnabled", false}}),
              resolved(nullptr));
    EXPECT_TRUE(datalake->requests().empty());
    auto event = collector->snapshot();
    EXPECT_EQ(event.domain, "platform.example.org");
    EXPECT_EQ(event.vm_count, 5u);
    EXPECT_EQ(event.bundles, (std::vector<telemetry::BundleVersion>{{"mail", "0.9.1"}, {"core", "1.4.0"}}));
}

TEST_F(SendTelemetry, ACallDuringARunIsAnsweredOnlyAfterTheRun) {
    // Holding the lock stands for a run in progress. The optional allows it to be released at a
    // chosen point further down.
    auto run = std::make_optional(installer->lock());
    testing::AnswerBox box;
    invoker.invoke("send_telemetry",
                   json{{"event", "canceled"}, {"config", wizard_config()}, {"telemetryEnabled", true}}.dump(),
                   box.sink());
    // Waits until the command is queued for the lock. Without this the checks below could pass
    // merely because the command had not got that far. The deadline keeps a command that never
    // queues from hanging the test.
    const auto deadline = base::Deadline::after(30s);
    while (installer->waiting() == 0 && !deadline.expired()) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(installer->waiting(), 1u);
    EXPECT_EQ(box.count(), 0);
    // The configuration's facts are not recorded before the lock is obtained, so a waiting call
    // changes nothing in the collector.
    EXPECT_EQ(collector->snapshot().domain, std::nullopt);
    EXPECT_TRUE(datalake->requests().empty());

    run.reset();
    EXPECT_EQ(box.wait(), resolved(nullptr));
    // Can be checked without waiting, because the command sends the event before it answers.
    EXPECT_EQ(datalake->requests().size(), 1u);
}

TEST_F(SendTelemetry, ArgumentsAndConfigurationAreCheckedBeforeAnythingElse) {
    const json config = wizard_config();
    struct Case {
        json payload;
        std::string error;
    };
    // The row with the unknown event, a number as config and no flag shows that the first fault
    // alone is reported. The last row passes the argument checks but is no complete configuration,
    // so its error lacks the usual prefix for arguments.
    const std::vector<Case> cases = {
        {{{"config", config}, {"telemetryEnabled", true}},
         "invalid args `event` for command `send_telemetry`: command send_telemetry missing required key event"},
        {{{"event", "finished"}, {"config", config}, {"telemetryEnabled", true}},
         "invalid args `event` for command `send_telemetry`: unknown variant `finished`, expected one of "
         "`complete`, `failed`, `canceled`"},
        {{{"event", 3}, {"config", config}, {"telemetryEnabled", true}},
         "invalid args `event` for command `send_telemetry`: invalid type: number, expected enum InstallerState"},
        {{{"event", json{{"complete", 1}}}, {"config", config}, {"telemetryEnabled", true}},
         "invalid args `event` for command `send_telemetry`: invalid type: number, expected unit"},
        {{{"event", json::object()}, {"config", config}, {"telemetryEnabled", true}},
         "invalid args `event` for command `send_telemetry`: invalid value: map, expected map with a single key"},
        {{{"event", "complete"}, {"telemetryEnabled", true}},
         "invalid args `config` for command `send_telemetry`: command send_telemetry missing required key config"},
        {{{"event", "complete"}, {"config", config}, {"telemetryEnabled", "yes"}},
         "invalid args `telemetryEnabled` for command `send_telemetry`: invalid type: string, expected a boolean"},
        {{{"event", "finished"}, {"config", 5}},
         "invalid args `event` for command `send_telemetry`: unknown variant `finished`, expected one of "
         "`complete`, `failed`, `canceled`"},
        {{{"event", "failed"}, {"config", json{{"settings", json::object()}}}, {"telemetryEnabled", true}},
         "Invalid config payload: missing field `name`"},
    };
    for (const auto& c : cases) EXPECT_EQ(invoke(c.payload), rejected(c.error)) << c.payload.dump();
    // Apart from the deployment id set by the fixture the collector must be empty: no refused call
    // has left a fact behind.
    EXPECT_EQ(collector->snapshot(), [] {
        telemetry::TelemetryEvent untouched;
        untouched.deployment_id = "deployment-7";
        return untouched;
    }());
    EXPECT_TRUE(datalake->requests().empty());
}

TEST_F(SendTelemetry, DeliveryProblemsEndInTheLogAndTheAnswerIsStillNull) {
    // Has to exist before the call, so that the warning is captured when it is logged.
    base::log::CaptureSink logs;
    // The reply comes after 60 seconds, while the answer is expected within 30. The test therefore
    // passes only if the delivery gives up by itself.
    auto slow = HttpsStandIn::start([](const StandInRequest&) { return StandInReply{.status = 200, .delay = 60s}; });
    ASSERT_TRUE(slow);
    testing::TestApp other;
    // The same installer is managed by a second application, which differs in where its events go.
    other.app.manage(ManagedInstaller{installer});
    other.app.manage(
        telemetry::TelemetryDestination{.endpoint = (*slow)->url(), .certificate_authority_pem = (*slow)->ca_pem()});
    shell::Invoker to_slow{other.app, shell::Plugins{}, command_dispatcher};
    testing::AnswerBox box;
    const auto started = std::chrono::steady_clock::now();
    to_slow.invoke("send_telemetry",
                   json{{"event", "failed"}, {"config", wizard_config()}, {"telemetryEnabled", true}}.dump(),
                   box.sink());
    EXPECT_EQ(box.wait(), resolved(nullptr));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    auto warnings =
        logs.matching("Failed to deliver telemetry event to " + (*slow)->url() + "/api/data-lake/v2/events: ");
    // One failed delivery leaves exactly one warning, and the page learns nothing of it.
    EXPECT_EQ(warnings.size(), 1u);
}

}  // namespace
}  // namespace installer_ui_lib
