#include "commons/engine/telemetry/datalake_sink.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "commons/base/log.h"
#include "tests/support/https_stand_in.h"
#include "tests/support/loopback_leases.h"

namespace installer_commons::engine::telemetry {
namespace {

using installer_tests::HttpsStandIn;
using installer_tests::StandInReply;
using installer_tests::StandInRequest;
using Level = base::log::Level;
using namespace std::chrono_literals;

// Every field set, as after a failed run, a retry and the command's facts.
TelemetryEvent full_event() {
    TelemetryEvent event;
    event.installer_version = "";
    event.deployment_id = "6f1c1d9e-0000-4000-8000-000000000001";
    event.install_kind = "full_install";
    event.provider = "virtuozzo";
    // The quotes in the second name test double escaping. The bundle list is itself JSON text
    // inside a JSON string, so each quote of mail "x" is escaped once for the inner text and
    // again, with its backslash, for the outer one.
    event.bundles = {{"core", "1.0.0"}, {"mail \"x\"", "2.0"}};
    event.ssl_option = "http01";
    event.vm_count = 5;
    event.k8s_cluster_size = 5;
    event.domain = "platform.example.org";
    // One step for each outcome. The first relies on StepRecord's default, completed; the skipped
    // one has no duration, and its JSON must then lack the duration_ms key rather than hold null
    // or 0.
    event.steps = {
        {.duration_ms = 61'000, .id = "vm", .name = "Provision Virtual Machines"},
        {.duration_ms = 1200,
         .id = "k8s",
         .name = "Kubernetes Cluster Provisioning",
         .error_category = "kubernetes_provisioning",
         .outcome = StepOutcome::failed},
        {.duration_ms = std::nullopt,
         .id = "vm",
         .name = "Provision Virtual Machines",
         .outcome = StepOutcome::skipped},
    };
    event.failed_step = "Kubernetes Cluster Provisioning";
    event.error_category = "kubernetes_provisioning";
    return event;
}

const base::Uuid record_id = base::Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e").value();
// The two times differ by one millisecond, so a body that swapped time_triggered and time_sent
// would not match.
const base::SystemTime triggered{std::chrono::milliseconds(1'700'000'000'123)};
const base::SystemTime sent{std::chrono::milliseconds(1'700'000'000'124)};

TEST(DatalakeBody, IsOneRecordWhoseDataHoldsEverySetFieldAsText) {
    // Compared byte for byte, so key order matters: the record's own keys keep a fixed order
    // starting with id and name, while the keys under data are alphabetical. Values under data are
    // strings, hence vm_count is "5"; inside the steps text duration_ms stays a number, 61000.
    const std::string expected =
        R"({"records":[{"id":"0f8fad5b-d9cb-469f-a165-70867728950e","name":"installer.installation_failed",)"
        R"("context_app_name":"installer","time_triggered":1700000000123,"time_sent":1700000000124,"data":{)"
        R"("bundles":"[{\"name\":\"core\",\"version\":\"1.0.0\"},{\"name\":\"mail \\\"x\\\"\",\"version\":\"2.0\"}]",)"
        R"("deployment_id":"6f1c1d9e-0000-4000-8000-000000000001","domain":"platform.example.org",)"
        R"("error_category":"kubernetes_provisioning","failed_step":"Kubernetes Cluster Provisioning",)"
        R"("install_kind":"full_install","installer_version":"","k8s_cluster_size":"5","provider":"virtuozzo",)"
        R"("ssl_option":"http01","steps":"[{\"duration_ms\":61000,\"id\":\"vm\",\"name\":\"Provision Virtual Machines\",\"outcome\":\"completed\"},)"
        R"({\"duration_ms\":1200,\"error_category\":\"kubernetes_provisioning\",\"id\":\"k8s\",\"name\":\"Kubernetes Cluster Provisioning\",\"outcome\":\"failed\"},)"
        R"({\"id\":\"vm\",\"name\":\"Provision Virtual Machines\",\"outcome\":\"skipped\"}]",)"
        R"("vm_count":"5"}}]})";
    EXPECT_EQ(datalake_body(InstallerState::failed, full_event(), record_id, triggered, sent), expected);
}

TEST(DatalakeBody, AnUntouchedCollectorGivesOnlyTheInstallerVersionAndEachStateItsName) {
    // The state's name is the one part that varies between the two bodies, so it is placed between
    // a shared prefix and suffix. Unset optionals and empty lists leave no key under data, neither
    // null nor [].
    const std::string prefix = R"({"records":[{"id":"0f8fad5b-d9cb-469f-a165-70867728950e","name":")";
    const std::string suffix =
        R"(","context_app_name":"installer","time_triggered":1700000000123,"time_sent":1700000000124,)"
        R"("data":{"installer_version":""}}]})";
    EXPECT_EQ(datalake_body(InstallerState::complete, {}, record_id, triggered, sent),
              prefix + "installer.installation_complete" + suffix);
    EXPECT_EQ(datalake_body(InstallerState::canceled, {}, record_id, triggered, sent),
              prefix + "installer.installation_canceled" + suffix);

    // The members nothing fills follow the same rules when set.
    TelemetryEvent event;
    event.install_mode = "unattended";
    event.k8s_version = "v1.31.0";
    // Dependencies are written as [name, version] pairs, unlike bundles, which become objects. A
    // dependency without a version keeps its place in the pair as null.
    event.dependencies = {{"helm", "3.15.0"}, {"kubectl", std::nullopt}};
    event.validation_errors = {"domain: empty"};
    EXPECT_EQ(event_data(event).dump(),
              R"({"dependencies":"[[\"helm\",\"3.15.0\"],[\"kubectl\",null]]","install_mode":"unattended",)"
              R"("installer_version":"","k8s_version":"v1.31.0","validation_errors":"[\"domain: empty\"]"})");
}

TEST(DatalakeEventsUrl, KeepsTheEndpointsOriginAndTakesTheEventsPath) {
    struct Case {
        std::string endpoint;
        std::string url;
    };
    // Only scheme, host and port survive. A path, query or fragment is dropped, port 8443 is kept,
    // port 443 disappears because it is the default for https, surrounding white space is trimmed
    // and the host is lower-cased.
    const std::vector<Case> cases = {
        {"https://datalake.example.org", "https://datalake.example.org/api/data-lake/v2/events"},
        {"https://datalake.example.org/", "https://datalake.example.org/api/data-lake/v2/events"},
        {"https://datalake.example.org:8443/base/path?key=1#part",
         "https://datalake.example.org:8443/api/data-lake/v2/events"},
        {"https://datalake.example.org:443", "https://datalake.example.org/api/data-lake/v2/events"},
        {"  https://DataLake.Example.org \n", "https://datalake.example.org/api/data-lake/v2/events"},
    };
    for (const auto& c : cases) EXPECT_EQ(events_url_for(c.endpoint), c.url) << c.endpoint;
    // The first text does not parse as a URL at all; the second is a valid URL but has no host to
    // which the events path could be attached.
    EXPECT_FALSE(events_url_for("not a url"));
    EXPECT_FALSE(events_url_for("mailto:ops@example.org"));

    // The capture has to exist before the sink is built, or a record written during construction
    // would be missed.
    base::log::CaptureSink logs;
    DatalakeSink sink({.endpoint = "mailto:ops@example.org"});
    EXPECT_EQ(to_string(sink), "mailto:ops@example.org");
    // Matching stops at the opening parenthesis and the check below resumes at the closing one, so
    // the wording of the reason between them is left open.
    auto records = logs.matching("Could not build datalake events URL (");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, Level::debug);
    EXPECT_EQ(records[0].target, datalake_log_target);
    EXPECT_TRUE(records[0].text.ends_with("); using endpoint as-is")) << records[0].text;
}

// Gives each delivery test its own log capture and a clock standing at the triggered time. Both
// are members, so they outlive the servers and sinks that the tests create as locals.
class DatalakeDelivery : public ::testing::Test {
protected:
    // Ownership of the running server passes to the caller, which must keep it for as long as a
    // sink is to reach it.
    std::unique_ptr<HttpsStandIn> start(installer_tests::StandInHandler handler) {
        auto server = HttpsStandIn::start(std::move(handler));
        EXPECT_TRUE(server) << server.error().chained_text();
        return std::move(*server);
    }
    // Filtering by target keeps log lines of other components from upsetting the exact counts and
    // positions the tests check.
    std::vector<base::log::Record> delivery_records() const {
        std::vector<base::log::Record> found;
        for (auto& record : logs.records())
            if (record.target == datalake_log_target) found.push_back(record);
        return found;
    }

    base::log::CaptureSink logs;
    base::FakeClock clock{triggered};
};

TEST_F(DatalakeDelivery, PostsTheRecordToTheEventsPathAndLogsTheStatus) {
    auto server = start([](const StandInRequest&) { return StandInReply{.status = 202, .body = "{}"}; });
    DatalakeSink sink({.endpoint = server->url() + "/ignored/path?x=1", .certificate_authority_pem = server->ca_pem()},
                      clock);
    EXPECT_EQ(sink.events_url(), server->url() + "/api/data-lake/v2/events");
    // The same event is sent twice to show that a repeat is neither merged nor suppressed, and
    // that it gets a new record id.
    sink.send(InstallerState::failed, full_event());
    sink.send(InstallerState::failed, full_event());

    auto requests = server->requests();
    // An assertion rather than an expectation, because ids[0] and ids[1] are read below and need
    // both requests.
    ASSERT_EQ(requests.size(), 2u);
    std::vector<std::string> ids;
    for (const auto& request : requests) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.target, "/api/data-lake/v2/events");
        EXPECT_EQ(request.header("content-type"), "application/json");
        auto body = nlohmann::json::parse(request.body);
        std::string id = body["records"][0]["id"];
        auto parsed = base::Uuid::parse(id);
        ASSERT_TRUE(parsed) << id;
        // Version 4 is the random kind of UUID. Comparing the text with its re-printed form also
        // shows that the id was sent in canonical spelling.
        EXPECT_EQ(parsed->version(), 4);
        EXPECT_EQ(id, parsed->to_string());
        // The fake clock stands still: both times are its one reading.
        EXPECT_EQ(request.body, datalake_body(InstallerState::failed, full_event(), *parsed, triggered, triggered));
        ids.push_back(id);
    }
    EXPECT_NE(ids[0], ids[1]);
    // Equality with a list of two identical records also rules out any further record under this
    // target.
    EXPECT_EQ(delivery_records(), std::vector<base::log::Record>(
                                      2, {Level::info, std::string(datalake_log_target),
                                          "Telemetry event delivered to " + sink.events_url() + " (202 Accepted)"}));
}

TEST_F(DatalakeDelivery, EveryFailureEndsInOneWarningAndNothingIsRetried) {
    // A reply did arrive here, so the warning reports its status; the other three cases end
    // without a usable reply and share the "Failed to deliver" wording. The single request shows
    // that a 500 is not tried again.
    auto failing = start([](const StandInRequest&) { return StandInReply{.status = 500, .body = "oops"}; });
    DatalakeSink to_failing({.endpoint = failing->url(), .certificate_authority_pem = failing->ca_pem()});
    to_failing.send(InstallerState::complete, {});
    EXPECT_EQ(failing->requests().size(), 1u);

    // The reply would take 30 seconds, far beyond the 3 seconds the warning text names, so it is
    // the sink's own limit that ends the call.
    auto slow = start([](const StandInRequest&) { return StandInReply{.delay = 30s}; });
    DatalakeSink to_slow({.endpoint = slow->url(), .certificate_authority_pem = slow->ca_pem()});
    auto started = std::chrono::steady_clock::now();
    to_slow.send(InstallerState::complete, {});
    // The bound of 20 seconds leaves room for a slow machine but stays below the server's 30,
    // which proves that send gave up by itself. The lower bound sits just under 3 seconds to
    // tolerate timer rounding.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 2900ms);

    auto closed = installer_tests::ClosedPort::take();
    ASSERT_TRUE(closed) << closed.error().message();
    const std::string unreachable_url = fmt::format("https://127.0.0.1:{}", closed->port());
    DatalakeSink to_nobody({.endpoint = unreachable_url});
    to_nobody.send(InstallerState::complete, {});

    // Its authority is not trusted: the record never leaves.
    auto stranger = start([](const StandInRequest&) { return StandInReply{}; });
    // No authority is given for this server, so verification fails during the TLS handshake,
    // before an HTTP request could be written.
    DatalakeSink to_stranger({.endpoint = stranger->url()});
    to_stranger.send(InstallerState::complete, full_event());
    EXPECT_TRUE(stranger->requests().empty());

    auto records = delivery_records();
    // One warning for each of the four sends, in the order they were made; the indexes below rely
    // on that order.
    ASSERT_EQ(records.size(), 4u);
    for (const auto& record : records) EXPECT_EQ(record.level, Level::warn) << record.text;
    EXPECT_EQ(records[0].text, "Telemetry collector at " + to_failing.events_url() +
                                   " returned non-success status 500 Internal Server Error");
    EXPECT_EQ(records[1].text, "Failed to deliver telemetry event to " + to_slow.events_url() +
                                   ": timed out: no complete reply within 3s");
    // Only the start is compared here and for the TLS case, as the detail after the colon is left
    // open.
    EXPECT_TRUE(records[2].text.starts_with("Failed to deliver telemetry event to " + to_nobody.events_url() +
                                            ": could not connect: "))
        << records[2].text;
    EXPECT_TRUE(records[3].text.starts_with("Failed to deliver telemetry event to " + to_stranger.events_url() +
                                            ": the TLS connection could not be verified: "))
        << records[3].text;
}

}  // namespace
}  // namespace installer_commons::engine::telemetry
