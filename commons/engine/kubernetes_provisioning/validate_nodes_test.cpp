// Node validation against throwaway sshd servers on loopback addresses: a
// node that answers, one that refuses, one that answers something else, one
// that never speaks, and logins as each node's own user.

#include "commons/engine/kubernetes_provisioning/validate_nodes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commons/base/log.h"
#include "commons/engine/config_fingerprint.h"
#include "commons/engine/context.h"
#include "commons/engine/kubernetes_provisioning/cluster_credentials.h"
#include "tests/support/key_folder_test.h"
#include "tests/support/sshd_fixture.h"

namespace installer_commons::engine::kubernetes_provisioning {
namespace {

using installer_tests::MuteSshHost;
using installer_tests::scripted_forced_command;
using installer_tests::ScriptedReply;
using installer_tests::SshdFixture;
using installer_tests::SshdOptions;
using installer_tests::unused_port;
using testing::ElementsAre;
using testing::StartsWith;
using namespace std::chrono_literals;

constexpr std::string_view target = "installer_commons::executors::tasks::kubernetes_provisioning::validate_nodes";

SshdOptions at(std::string address) {
    SshdOptions options;
    options.address = std::move(address);
    return options;
}

class ValidateNodesTest : public installer_tests::KeyFolderTest {
protected:
    ValidateNodesTest() : KeyFolderTest("validate-nodes-test-") {}

    // A node whose server runs the probe command with this answer.
    SshdFixture answering(std::string address, std::string stdout_text, int exit_code = 0,
                          std::string stderr_text = {}) const {
        auto options = at(std::move(address));
        options.forced_command = scripted_forced_command({ScriptedReply{
            "echo SSH connection successful", std::move(stdout_text), std::move(stderr_text), exit_code}});
        return start_server(std::move(options));
    }

    Context context_for(const std::string& user, config::Infrastructure infrastructure) const {
        config::Config config;
        config.settings.ssh = config::SshConfig{user, {}, {key_.private_key.string()}, std::nullopt};
        config.infrastructure = std::move(infrastructure);
        return Context(std::move(config), (dir_->path() / "state").string());
    }

    static config::Infrastructure cluster(std::vector<config::KubernetesProvisioningNodeConfig> masters,
                                          std::vector<config::KubernetesProvisioningNodeConfig> workers) {
        return config::K8sInstallation{config::KubernetesClusterConfig{std::move(masters), std::move(workers)}};
    }

    // The validation's records, as "level text".
    static std::vector<std::string> lines(const base::log::CaptureSink& logs) {
        std::vector<std::string> out;
        for (const auto& record : logs.records()) {
            if (record.target == target)
                out.push_back(std::string(base::log::level_name(record.level)) + " " + record.text);
        }
        return out;
    }
};

TEST_F(ValidateNodesTest, ChecksEveryNodeAndFailsOnceAtTheEnd) {
    auto good = start_server(at("127.0.0.2"));
    auto refusing_port = unused_port("127.0.0.3");
    auto chatty = answering("127.0.0.4", "Welcome to the machine\n");
    const auto& user = good.user();
    auto context = context_for(user, cluster({{"127.0.0.2", good.port(), std::nullopt, std::nullopt}},
                                             {{"127.0.0.3", refusing_port, std::nullopt, std::nullopt},
                                              {"127.0.0.4", chatty.port(), std::nullopt, std::nullopt}}));

    // The sequence's first two children, as the run would call them.
    ASSERT_TRUE(CreateClusterSettings().execute(context, {}));
    ASSERT_TRUE(context.state.credentials);
    EXPECT_EQ(context.state.credentials->control_plane_nodes.size(), 1u);
    EXPECT_EQ(context.state.credentials->worker_nodes.size(), 2u);

    base::log::CaptureSink logs;
    auto result = ValidateNodes().execute(context, {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "One or more nodes failed SSH validation");
    auto records = lines(logs);
    ASSERT_EQ(records.size(), 7u) << testing::PrintToString(records);
    EXPECT_EQ(records[0], "INFO Starting validation of all cluster nodes...");
    EXPECT_EQ(records[1], fmt::format("INFO Validating SSH connection to {}@127.0.0.2:{}...", user, good.port()));
    EXPECT_EQ(records[2], fmt::format("INFO Successfully connected to {}@127.0.0.2", user));
    EXPECT_EQ(records[3], fmt::format("INFO Validating SSH connection to {}@127.0.0.3:{}...", user, refusing_port));
    EXPECT_THAT(records[4],
                StartsWith(fmt::format(
                    "ERROR Node 127.0.0.3 validation failed: SSH connection to {}@127.0.0.3 failed: ", user)));
    EXPECT_EQ(records[5], fmt::format("INFO Validating SSH connection to {}@127.0.0.4:{}...", user, chatty.port()));
    EXPECT_EQ(records[6],
              "ERROR Node 127.0.0.4 validation failed: SSH command on 127.0.0.4 returned unexpected output: "
              "Welcome to the machine");
    EXPECT_EQ(good.accepted_logins(), 1);
}

TEST_F(ValidateNodesTest, JudgesTheAnswerByStatusAndTrimmedOutput) {
    auto padded = answering("127.0.0.2", "  \r\nSSH connection successful \n\n");
    auto failing = answering("127.0.0.3", "SSH connection successful\n", 3, "sudo: broken\n");
    auto context = context_for(padded.user(), cluster({{"127.0.0.2", padded.port(), std::nullopt, std::nullopt}},
                                                      {{"127.0.0.3", failing.port(), std::nullopt, std::nullopt}}));
    ASSERT_TRUE(CreateClusterSettings().execute(context, {}));
    base::log::CaptureSink logs;
    ASSERT_FALSE(ValidateNodes().execute(context, {}));
    EXPECT_EQ(logs.matching("Successfully connected to").size(), 1u);
    auto failures = logs.matching("validation failed");
    ASSERT_EQ(failures.size(), 1u);
    // The node's error output is shown escaped, so it cannot forge log lines.
    EXPECT_EQ(failures[0].text,
              "Node 127.0.0.3 validation failed: SSH command on 127.0.0.3 failed (exit Some(3)): "
              "sudo: broken\\n");
}

TEST_F(ValidateNodesTest, ANodeThatNeverAnswersTimesOutAndTheNextIsStillTried) {
    auto silent = MuteSshHost::start("127.0.0.5");
    ASSERT_TRUE(silent) << silent.error().message();
    auto good = start_server(at("127.0.0.2"));
    auto context = context_for(good.user(), cluster({{"127.0.0.5", silent->port(), std::nullopt, std::nullopt}},
                                                    {{"127.0.0.2", good.port(), std::nullopt, std::nullopt}}));
    ASSERT_TRUE(CreateClusterSettings().execute(context, {}));
    base::log::CaptureSink logs;
    auto started = std::chrono::steady_clock::now();
    ASSERT_FALSE(ValidateNodes(3s).execute(context, {}));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    auto failures = logs.matching("validation failed");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].text,
              "Node 127.0.0.5 validation failed: SSH connection to 127.0.0.5 timed out after 10 seconds");
    EXPECT_EQ(logs.matching("Successfully connected to").size(), 1u);
}

TEST_F(ValidateNodesTest, LogsInAsEachNodesOwnUserAndAsTheConfiguredUserOnTheFirstControlPlane) {
    auto server = start_server(at("127.0.0.2"));
    const auto& user = server.user();
    // The server knows only the configured user: the node's own user fails,
    // which a check as the configured user alone would not have shown.
    auto context =
        context_for(user, cluster({{"127.0.0.2", server.port(), std::string("not-a-user"), std::nullopt}}, {}));
    ASSERT_TRUE(CreateClusterSettings().execute(context, {}));
    base::log::CaptureSink logs;
    ASSERT_FALSE(ValidateNodes().execute(context, {}));
    auto records = lines(logs);
    ASSERT_EQ(records.size(), 5u) << testing::PrintToString(records);
    EXPECT_EQ(records[1], fmt::format("INFO Validating SSH connection to not-a-user@127.0.0.2:{}...", server.port()));
    EXPECT_THAT(records[2],
                StartsWith("ERROR Node 127.0.0.2 validation failed: SSH connection to not-a-user@127.0.0.2 failed: "));
    EXPECT_EQ(records[3], fmt::format("INFO Validating SSH connection to {}@127.0.0.2:{}...", user, server.port()));
    EXPECT_EQ(records[4], fmt::format("INFO Successfully connected to {}@127.0.0.2", user));
}

TEST_F(ValidateNodesTest, EmptyClusterPassesAndMissingCredentialsFail) {
    auto context = context_for("ubuntu", cluster({}, {}));
    auto missing = ValidateNodes().execute(context, {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "Missing cluster credentials in context!");

    ASSERT_TRUE(CreateClusterSettings().execute(context, {}));
    base::log::CaptureSink logs;
    EXPECT_TRUE(ValidateNodes().execute(context, {}));
    EXPECT_EQ(logs.matching("All nodes validated successfully. SSH connectivity confirmed.").size(), 1u);
}

TEST_F(ValidateNodesTest, FingerprintFollowsTheInfrastructureOnly) {
    auto context = context_for("ubuntu", cluster({{"10.0.0.1", std::nullopt, std::nullopt, std::nullopt}}, {}));
    ValidateNodes step;
    auto original = step.fingerprint(context);
    EXPECT_EQ(original, kubernetes_provisioning_fingerprint(context.config.infrastructure));
    context.config.settings.ssh->user = "admin";
    EXPECT_EQ(step.fingerprint(context), original);
    context.config.infrastructure = cluster({{"10.0.0.2", std::nullopt, std::nullopt, std::nullopt}}, {});
    EXPECT_NE(step.fingerprint(context), original);
}

}  // namespace
}  // namespace installer_commons::engine::kubernetes_provisioning
