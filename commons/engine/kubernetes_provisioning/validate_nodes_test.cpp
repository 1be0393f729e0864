// Node validation: what a node's answer means, the order of the logins and
// the bound on each, against scripted machines; and one run against
// throwaway sshd servers on loopback, where the server itself decides which
// users may log in.

#include "commons/engine/kubernetes_provisioning/validate_nodes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <tuple>

#include "commons/base/log.h"
#include "commons/engine/core/config_fingerprint.h"
#include "commons/engine/core/context.h"
#include "commons/engine/kubernetes_provisioning/cluster_credentials.h"
#include "tests/support/fake_remote_command_runner.h"
#include "tests/support/key_folder_test.h"
#include "tests/support/loopback_leases.h"
#include "tests/support/sshd_fixture.h"

namespace installer_commons::engine::kubernetes_provisioning {
namespace {

using installer_tests::FakeRemoteCommandRunner;
using installer_tests::SshdOptions;
using remote::ssh::ExecOutput;
using remote::ssh::SshError;
using testing::StartsWith;
using namespace std::chrono_literals;

// Must stay equal to the log target in the implementation. The helper that collects records
// filters on it, and a mismatch would leave that list empty.
constexpr std::string_view target = "installer_commons::executors::tasks::kubernetes_provisioning::validate_nodes";

// Changes the listening address alone and leaves the other server options at their defaults.
SshdOptions at(std::string address) {
    SshdOptions options;
    options.address = std::move(address);
    return options;
}

class ValidateNodesTest : public installer_tests::KeyFolderTest {
protected:
    ValidateNodesTest() : KeyFolderTest("validate-nodes-test-") {}

    // Builds a context with the given login user and the fixture's private key, and puts its state
    // under the fixture's own folder. Cluster credentials are not filled in here, which lets a
    // test see what happens without them.
    Context context_for(const std::string& user, config::Infrastructure infrastructure) const {
        config::Config config;
        config.settings.ssh = config::SshConfig{user, {}, {key_.private_key.string()}, std::nullopt};
        config.infrastructure = std::move(infrastructure);
        return Context(std::move(config), (dir_->path() / "state").string());
    }

    // A context whose machines are scripted by `machines_`, with the cluster
    // credentials gathered from the infrastructure as the run would.
    Context scripted_context(config::Infrastructure infrastructure) {
        auto context = context_for("ubuntu", std::move(infrastructure));
        auto machines = std::make_unique<FakeRemoteCommandRunner>();
        // The plain pointer is taken before ownership moves into the context, so tests can script
        // and inspect the fake afterwards. It is valid only while that context lives, and a
        // further call points it at the new context's fake.
        machines_ = machines.get();
        context.ssh = std::move(machines);
        // Validation reads the gathered credentials rather than the infrastructure, so this step
        // has to run first. It fills in what a node leaves out: with no port or user given, the
        // tests below see port 22 and the login ubuntu.
        EXPECT_TRUE(CreateClusterSettings().execute(context, {}));
        return context;
    }

    // A machine that answers by the user a command logs in as.
    static FakeRemoteCommandRunner::Responder by_user(std::map<std::string, FakeRemoteCommandRunner::Answer> answers) {
        return [answers = std::move(answers)](const remote::ssh::RemoteCommand& command, std::stop_token) {
            // A login by a user who is not in the map makes at() throw, so an unexpected user
            // cannot pass unnoticed as an ordinary answer.
            return answers.at(command.user.value_or(""));
        };
    }

    FakeRemoteCommandRunner* machines_ = nullptr;

    // Wraps the two node lists in the infrastructure type the configuration expects. In the node
    // initializers used below, the second value is the port and the third the node's own user.
    static config::Infrastructure cluster(std::vector<config::KubernetesProvisioningNodeConfig> masters,
                                          std::vector<config::KubernetesProvisioningNodeConfig> workers) {
        return config::K8sInstallation{config::KubernetesClusterConfig{std::move(masters), std::move(workers)}};
    }

    // The validation's records, as "level text".
    static std::vector<std::string> lines(const base::log::CaptureSink& logs) {
        // Records from other targets are dropped, so the exact comparisons in the tests do not
        // depend on what other code logs during the run.
        std::vector<std::string> out;
        for (const auto& record : logs.records()) {
            if (record.target == target)
                out.push_back(std::string(base::log::level_name(record.level)) + " " + record.text);
        }
        return out;
    }
};

// Status, standard output and error output, in that order. The newline is what echo adds, so a
// passing case also needs the trimming.
const ExecOutput probe_answer{0, "SSH connection successful\n", ""};

// One node passes, one refuses the connection and one answers with the wrong text. The exact list
// of records shows that the failure of the second does not keep the third from being tried, and
// that no closing success line is logged.
TEST_F(ValidateNodesTest, ChecksEveryNodeAndFailsOnceAtTheEnd) {
    auto context = scripted_context(cluster(
        {{"10.0.0.2", std::nullopt, std::nullopt, std::nullopt}},
        {{"10.0.0.3", 2222, std::nullopt, std::nullopt}, {"10.0.0.4", std::nullopt, std::nullopt, std::nullopt}}));
    ASSERT_TRUE(context.state.credentials);
    EXPECT_EQ(context.state.credentials->control_plane_nodes.size(), 1u);
    EXPECT_EQ(context.state.credentials->worker_nodes.size(), 2u);
    // The answers are scripted after the context is built, because the fake exists only from then
    // on.
    machines_->answer("10.0.0.2", probe_answer);
    machines_->answer("10.0.0.3", std::unexpected(SshError::connect("Connection refused")));
    machines_->answer("10.0.0.4", ExecOutput{0, "Welcome to the machine\n", ""});

    base::log::CaptureSink logs;
    auto result = ValidateNodes().execute(context, {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "One or more nodes failed SSH validation");
    EXPECT_EQ(lines(logs),
              (std::vector<std::string>{
                  "INFO Starting validation of all cluster nodes...",
                  "INFO Validating SSH connection to ubuntu@10.0.0.2:22...",
                  "INFO Successfully connected to ubuntu@10.0.0.2",
                  "INFO Validating SSH connection to ubuntu@10.0.0.3:2222...",
                  "ERROR Node 10.0.0.3 validation failed: SSH connection to ubuntu@10.0.0.3 failed: "
                  "failed to connect: Connection refused",
                  "INFO Validating SSH connection to ubuntu@10.0.0.4:22...",
                  "ERROR Node 10.0.0.4 validation failed: SSH command on 10.0.0.4 returned unexpected output: "
                  "Welcome to the machine",
              }));
    // One harmless command per node, as the installation's user with the
    // run's key.
    auto calls = machines_->calls();
    // Stops the test here on a wrong count, since the loop below indexes three calls.
    ASSERT_EQ(calls.size(), 3u);
    for (const auto& [call, host, port] : {std::tuple{calls[0], "10.0.0.2", 22}, std::tuple{calls[1], "10.0.0.3", 2222},
                                           std::tuple{calls[2], "10.0.0.4", 22}}) {
        EXPECT_EQ(call.host, host);
        EXPECT_EQ(call.port, port);
        EXPECT_EQ(call.command, "echo SSH connection successful");
        EXPECT_EQ(call.user, "ubuntu");
        EXPECT_FALSE(call.login);
    }
}

// Each case feeds one scripted answer through the full validation and compares the logged reason,
// covering the checks on login error, exit status and output.
TEST_F(ValidateNodesTest, JudgesTheAnswerByStatusAndTrimmedOutput) {
    struct Case {
        FakeRemoteCommandRunner::Answer answer;
        std::string failure;  // empty: the node passes
    };
    // The second case prints the right text but exits with 3, so it shows that the status is
    // judged before the output. Its error output keeps the final newline as an escaped "\n",
    // because only standard output is trimmed. In the case with the escape character the inner
    // newline survives trimming and is escaped as well.
    const Case cases[] = {
        {ExecOutput{0, "  \r\nSSH connection successful \n\n", ""}, ""},
        {ExecOutput{3, "SSH connection successful\n", "sudo: broken\n"},
         // The node's error output is shown escaped, so it cannot forge log lines.
         "SSH command on 10.0.0.2 failed (exit Some(3)): sudo: broken\\n"},
        {ExecOutput{std::nullopt, "", "Killed\n"}, "SSH command on 10.0.0.2 failed (exit None): Killed\\n"},
        {ExecOutput{0, "SSH connection successful, mostly\n", ""},
         "SSH command on 10.0.0.2 returned unexpected output: SSH connection successful, mostly"},
        {ExecOutput{0, "\x1b[2J\nforged", ""},
         "SSH command on 10.0.0.2 returned unexpected output: \\u{1b}[2J\\nforged"},
        {std::unexpected(SshError::auth_failed("ubuntu@10.0.0.2:22")),
         "SSH connection to ubuntu@10.0.0.2 failed: SSH authentication failed for ubuntu@10.0.0.2:22"},
    };
    for (const auto& c : cases) {
        // A new context for each case gives a new fake, so an answer scripted for an earlier case
        // cannot leak into this one.
        auto context = scripted_context(cluster({{"10.0.0.2", std::nullopt, std::nullopt, std::nullopt}}, {}));
        machines_->answer("10.0.0.2", c.answer);
        base::log::CaptureSink logs;
        auto result = ValidateNodes().execute(context, {});
        auto failures = logs.matching("validation failed");
        if (c.failure.empty()) {
            EXPECT_TRUE(result);
            EXPECT_TRUE(failures.empty());
            // A passing case has no failure record, so the checks below would not hold for it.
            continue;
        }
        EXPECT_FALSE(result);
        ASSERT_EQ(failures.size(), 1u) << c.failure;
        // The log wraps the reason in the node's name; the error returned to the caller is the
        // general one and does not carry this detail.
        EXPECT_EQ(failures[0].text, "Node 10.0.0.2 validation failed: " + c.failure);
    }
}

TEST_F(ValidateNodesTest, ANodeThatNeverAnswersTimesOutAndTheNextIsStillTried) {
    auto context = scripted_context(cluster({{"10.0.0.5", std::nullopt, std::nullopt, std::nullopt}},
                                            {{"10.0.0.2", std::nullopt, std::nullopt, std::nullopt}}));
    // This machine gives no answer of its own accord, so the call can end only through the stop
    // token that the watchdog triggers.
    machines_->respond("10.0.0.5", FakeRemoteCommandRunner::silent());
    machines_->answer("10.0.0.2", probe_answer);
    base::log::CaptureSink logs;
    // The limit of 300 ms applies to each login separately, so the second node gets its own full
    // allowance after the first has used up its own. The message text is constant and does not
    // follow the limit passed in, which is why it still speaks of 10 seconds.
    ASSERT_FALSE(ValidateNodes(300ms).execute(context, {}));
    auto failures = logs.matching("validation failed");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].text,
              "Node 10.0.0.5 validation failed: SSH connection to 10.0.0.5 timed out after 10 seconds");
    EXPECT_EQ(logs.matching("Successfully connected to").size(), 1u);
}

// The installation logs into each node as the node's own user, and the
// kubeconfig is fetched from the first control-plane node as the configured
// one: that node is checked as both, the others as their own user only.
TEST_F(ValidateNodesTest, LogsInAsEachNodesOwnUserAndAsTheConfiguredUserOnTheFirstControlPlane) {
    auto context = scripted_context(cluster({{"10.0.0.2", std::nullopt, std::string("rke"), std::nullopt},
                                             {"10.0.0.3", std::nullopt, std::string("rke"), std::nullopt}},
                                            {{"10.0.0.4", std::nullopt, std::string("worker"), std::nullopt}}));
    // The node's own user passes and the configured one is refused, so the run can fail only if
    // the second login on this node is really made.
    machines_->respond("10.0.0.2", by_user({{"rke", probe_answer},
                                            {"ubuntu", std::unexpected(SshError::auth_failed("ubuntu@10.0.0.2:22"))}}));
    machines_->answer("10.0.0.3", probe_answer);
    machines_->answer("10.0.0.4", probe_answer);
    base::log::CaptureSink logs;
    ASSERT_FALSE(ValidateNodes().execute(context, {}));
    std::vector<std::string> logins;
    for (const auto& call : machines_->calls()) logins.push_back(call.user.value_or("?") + "@" + call.host);
    // Both logins on the first node come before the second node is touched. The second
    // control-plane node also has its own user, yet it gets one login, because the extra check is
    // tied to index 0.
    EXPECT_EQ(logins, (std::vector<std::string>{"rke@10.0.0.2", "ubuntu@10.0.0.2", "rke@10.0.0.3", "worker@10.0.0.4"}));
    auto failures = logs.matching("validation failed");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].text,
              "Node 10.0.0.2 validation failed: SSH connection to ubuntu@10.0.0.2 failed: SSH authentication failed "
              "for ubuntu@10.0.0.2:22");
}

// The real client: the server knows only the configured user, so the node's
// own user is refused, which a check as the configured user alone would not
// have shown; a node nobody listens on fails and the walk goes on.
TEST_F(ValidateNodesTest, AgainstRealServersEachLoginIsTheServersToAccept) {
    // The nodes use separate loopback addresses, so the log lines and messages tell them apart by
    // host.
    auto server = start_server(at("127.0.0.2"));
    auto refusing = installer_tests::ClosedPort::take();
    ASSERT_TRUE(refusing) << refusing.error().message();
    const std::uint16_t refusing_port = refusing->port();
    const auto& user = server.user();
    // The context keeps its own SSH client here, since no fake is put in its place. The first node
    // names a user of its own, which differs from the configured one and so brings in the second
    // login.
    auto context = context_for(user, cluster({{"127.0.0.2", server.port(), std::string("not-a-user"), std::nullopt}},
                                             {{"127.0.0.3", refusing_port, std::nullopt, std::nullopt}}));
    ASSERT_TRUE(CreateClusterSettings().execute(context, {}));
    base::log::CaptureSink logs;
    auto result = ValidateNodes().execute(context, {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "One or more nodes failed SSH validation");
    auto records = lines(logs);
    // Seven records: the opening line, then an attempt and its outcome for each of three logins. A
    // failed run adds no closing line. The count is asserted first because the checks below index
    // into the list.
    ASSERT_EQ(records.size(), 7u) << testing::PrintToString(records);
    EXPECT_EQ(records[1], fmt::format("INFO Validating SSH connection to not-a-user@127.0.0.2:{}...", server.port()));
    EXPECT_THAT(records[2],
                StartsWith("ERROR Node 127.0.0.2 validation failed: SSH connection to not-a-user@127.0.0.2 failed: "));
    EXPECT_EQ(records[3], fmt::format("INFO Validating SSH connection to {}@127.0.0.2:{}...", user, server.port()));
    EXPECT_EQ(records[4], fmt::format("INFO Successfully connected to {}@127.0.0.2", user));
    EXPECT_EQ(records[5], fmt::format("INFO Validating SSH connection to {}@127.0.0.3:{}...", user, refusing_port));
    EXPECT_THAT(records[6],
                StartsWith(fmt::format(
                    "ERROR Node 127.0.0.3 validation failed: SSH connection to {}@127.0.0.3 failed: ", user)));
    // Counted by the server itself: of the two logins tried on it, only the configured user's was
    // accepted.
    EXPECT_EQ(server.accepted_logins(), 1);
}

TEST_F(ValidateNodesTest, EmptyClusterPassesAndMissingCredentialsFail) {
    auto context = context_for("ubuntu", cluster({}, {}));
    // Run before the credentials are gathered, so execute returns at its first check and contacts
    // no machine.
    auto missing = ValidateNodes().execute(context, {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "Missing cluster credentials in context!");

    ASSERT_TRUE(CreateClusterSettings().execute(context, {}));
    base::log::CaptureSink logs;
    // With no nodes both loops are skipped, the failure flag stays false and the run counts as a
    // success.
    EXPECT_TRUE(ValidateNodes().execute(context, {}));
    EXPECT_EQ(logs.matching("All nodes validated successfully. SSH connectivity confirmed.").size(), 1u);
}

TEST_F(ValidateNodesTest, FingerprintFollowsTheInfrastructureOnly) {
    auto context = context_for("ubuntu", cluster({{"10.0.0.1", std::nullopt, std::nullopt, std::nullopt}}, {}));
    ValidateNodes step;
    auto original = step.fingerprint(context);
    EXPECT_EQ(original, kubernetes_provisioning_fingerprint(context.config.infrastructure));
    // Another login user must leave the fingerprint as it was, although it changes which logins
    // are made. Another node address must change it, as the last check shows.
    context.config.settings.ssh->user = "admin";
    EXPECT_EQ(step.fingerprint(context), original);
    context.config.infrastructure = cluster({{"10.0.0.2", std::nullopt, std::nullopt, std::nullopt}}, {});
    EXPECT_NE(step.fingerprint(context), original);
}

}  // namespace
}  // namespace installer_commons::engine::kubernetes_provisioning
