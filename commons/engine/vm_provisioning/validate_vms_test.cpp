// "Validate provisioned VMs" against scripted machines, with the pauses
// between attempts taken on a fake clock: the exact lines of each attempt,
// the growing pauses, the time limit of one attempt, and the summary when a
// machine never answers; and once against a throwaway SSH server on loopback.

#include "commons/engine/vm_provisioning/validate_vms.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commons/base/clock.h"
#include "commons/base/log.h"
#include "commons/engine/core/context.h"
#include "tests/support/fake_remote_command_runner.h"
#include "tests/support/key_folder_test.h"
#include "tests/support/sshd_fixture.h"

namespace installer_commons::engine::vm_provisioning {
namespace {

using installer_tests::FakeRemoteCommandRunner;
using installer_tests::SshdOptions;
using remote::ssh::ExecOutput;
using remote::ssh::SshError;
using testing::ElementsAre;
using testing::ElementsAreArray;
using namespace std::chrono_literals;

// Repeats the constant private to the implementation. The two must change together, or lines_of
// finds nothing.
constexpr std::string_view validate_target =
    "installer_commons::executors::tasks::vm_provisioning::executors::validate_vms";

// Keeps the order of logging and drops records of other targets, so the exact lists below do not
// depend on what other components log.
std::vector<std::string> lines_of(const base::log::CaptureSink& logs, base::log::Level level) {
    std::vector<std::string> lines;
    for (const auto& record : logs.records()) {
        if (record.target == validate_target && record.level == level) lines.push_back(record.text);
    }
    return lines;
}

class ValidateVmsTest : public installer_tests::KeyFolderTest {
protected:
    ValidateVmsTest() : KeyFolderTest("validate-vms-test-") {}

    // Builds a context whose single key file is the fixture's. It leaves the SSH client as the
    // context made it, which the test against a real server uses; scripted_context replaces it.
    Context context_for(const std::string& user, std::vector<store::ProvisionedVM> vms) {
        config::Config config;
        config.settings.ssh = config::SshConfig{user, {}, {key_.private_key.string()}, std::nullopt};
        Context context(std::move(config), (dir_->path() / "state").string());
        context.state.vms = std::move(vms);
        // The context holds just a pointer to the fixture's clock, so it must not be used after
        // the test ends.
        context.clock = &clock_;
        return context;
    }

    // The same with its machines scripted by `machines_`.
    Context scripted_context(std::vector<store::ProvisionedVM> vms) {
        auto context = context_for("ubuntu", std::move(vms));
        auto machines = std::make_unique<FakeRemoteCommandRunner>();
        // The context takes ownership below, so the plain pointer is fetched first. It stays valid
        // while that context lives, and the next call of scripted_context redirects it.
        machines_ = machines.get();
        context.ssh = std::move(machines);
        return context;
    }

    FakeRemoteCommandRunner* machines_ = nullptr;

    // Records the requested pauses instead of waiting, so minutes of retries pass at once. The
    // time limit of an attempt is not measured on it.
    base::FakeClock clock_;
};

TEST_F(ValidateVmsTest, AMachineThatAnswersAtOnceTakesOneAttempt) {
    // Only the exit status counts, not what the command printed.
    SshdOptions options;
    // The server prints something other than what the command would echo, so the test passes only
    // if the text is ignored.
    options.forced_command = installer_tests::scripted_forced_command(
        {{.command = std::string(ssh_check_command), .stdout_text = "something else\n", .stderr_text = ""}});
    auto server = start_server(options);
    auto context = context_for(server.user(), {{"k8s-master-0", server.address(), store::VMRole::master}});

    base::log::CaptureSink logs;
    // Just the port is replaced; the other defaults remain, which is why the log line below says
    // 1/10.
    ValidateVms executor(SshRetrySchedule{.port = server.port()});
    auto result = executor.execute(context, {});
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_THAT(lines_of(logs, base::log::Level::info),
                ElementsAre("Validating SSH connectivity to provisioned VMs...",
                            "VMs are booting and initializing. This may take several minutes...",
                            "Waiting for all 1 VMs to become accessible via SSH",
                            "Validating SSH connectivity to k8s-master-0 (127.0.0.2)",
                            "  Attempt 1/10 - connecting to 127.0.0.2...", "\u2713 k8s-master-0 is accessible via SSH",
                            "\u2713 All provisioned VMs are accessible and ready!"));
    EXPECT_TRUE(lines_of(logs, base::log::Level::warn).empty());
    // Success leaves the loop before the pause.
    EXPECT_TRUE(clock_.sleeps().empty());
}

TEST_F(ValidateVmsTest, AFailedCommandIsRetriedAfterGrowingPauses) {
    // The machine refuses three times with a message on standard error, then
    // answers.
    auto context = scripted_context({{"k8s-master-0", "10.0.0.2", store::VMRole::master}});
    // Counted by the scripted machine itself: calls 1 to 3 exit with status 1 and the fourth with
    // 0. The number goes into the message, so each warning can be matched to its own attempt.
    int attempts = 0;
    machines_->respond("10.0.0.2", [&attempts](const remote::ssh::RemoteCommand&, std::stop_token) {
        ++attempts;
        // The leading spaces and the two line feeds must be gone from the log, where the expected
        // text is "still booting (1)".
        if (attempts < 4)
            return FakeRemoteCommandRunner::Answer(
                ExecOutput{1, "", fmt::format("  still booting ({})\n\n", attempts)});
        return FakeRemoteCommandRunner::Answer(ExecOutput{0, "", ""});
    });

    base::log::CaptureSink logs;
    ValidateVms executor(SshRetrySchedule{.port = 2222});
    ASSERT_TRUE(executor.execute(context, {}));
    EXPECT_THAT(lines_of(logs, base::log::Level::warn),
                ElementsAre("  \u2717 Connection failed (attempt 1/10): still booting (1)",
                            "  \u2717 Connection failed (attempt 2/10): still booting (2)",
                            "  \u2717 Connection failed (attempt 3/10): still booting (3)"));
    // Three failures give three pauses, each double the last, and the fourth attempt succeeds
    // without another.
    EXPECT_THAT(clock_.sleeps(), ElementsAre(5s, 10s, 20s));
    EXPECT_THAT(logs.matching("  Waiting "), testing::SizeIs(3));
    EXPECT_EQ(logs.matching("  Waiting 20s before next retry...").size(), 1u);
    EXPECT_EQ(logs.matching("  Attempt 4/10 - connecting to 10.0.0.2...").size(), 1u);
    // Each attempt is the harmless command as the configured identity, on
    // the schedule's port.
    auto calls = machines_->calls();
    ASSERT_EQ(calls.size(), 4u);
    for (const auto& call : calls) {
        EXPECT_EQ(call.port, 2222);
        EXPECT_EQ(call.command, ssh_check_command);
        EXPECT_FALSE(call.user);
        EXPECT_FALSE(call.login);
    }
}

TEST_F(ValidateVmsTest, AMachineThatNeverAnswersFailsTheRunAfterTheOthersAreChecked) {
    // The unreachable machine comes first in the list, so the check of the second one shows that
    // the walk goes on after a failure.
    auto context = scripted_context(
        {{"k8s-worker-0", "10.0.0.3", store::VMRole::worker}, {"k8s-master-0", "10.0.0.2", store::VMRole::master}});
    machines_->answer("10.0.0.3", std::unexpected(SshError::connect("Connection refused")));
    machines_->answer("10.0.0.2", ExecOutput{0, "", ""});

    base::log::CaptureSink logs;
    ValidateVms executor;
    auto result = executor.execute(context, {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "SSH validation failed for 1 VM(s). Check the logs above for details.");

    // Ten attempts have nine pauses between them: 5, 10, 20 and 40, then 60 five times because 80
    // exceeds the longest pause. The fake clock makes these 375 seconds free.
    EXPECT_THAT(clock_.sleeps(), ElementsAre(5s, 10s, 20s, 40s, 60s, 60s, 60s, 60s, 60s));
    auto warnings = lines_of(logs, base::log::Level::warn);
    ASSERT_EQ(warnings.size(), 10u);
    for (std::size_t i = 0; i < warnings.size(); ++i) {
        EXPECT_EQ(warnings[i],
                  fmt::format("  \u2717 SSH error (attempt {}/10): failed to connect: Connection refused", i + 1));
    }
    EXPECT_EQ(logs.matching("  Attempt 10/10 - connecting to 10.0.0.3...").size(), 1u);
    EXPECT_EQ(logs.matching("  Waiting 60s before next retry...").size(), 5u);
    EXPECT_EQ(logs.matching("\u2713 k8s-master-0 is accessible via SSH").size(), 1u);
    const std::string failure =
        "Failed to establish SSH connection to k8s-worker-0 (10.0.0.3) after 10 attempts. VM may still be booting or "
        "SSH service is not available.";
    // One line when the machine is given up, then the summary heading and the same failure again
    // under it, prefixed with the machine's name.
    EXPECT_THAT(lines_of(logs, base::log::Level::error),
                ElementsAre("Validation failed for k8s-worker-0: " + failure,
                            "SSH validation failed for 1 VM(s):", "  - k8s-worker-0: " + failure));
    // Ten calls to the unreachable machine and one to the other.
    EXPECT_EQ(machines_->calls().size(), 11u);
}

TEST_F(ValidateVmsTest, ASilentMachineEndsEachAttemptAtItsTimeLimit) {
    auto context = scripted_context({{"k8s-master-0", "10.0.0.4", store::VMRole::master}});
    machines_->respond("10.0.0.4", FakeRemoteCommandRunner::silent());

    base::log::CaptureSink logs;
    // The 300ms are real time, unlike the pause, so the test takes a little over half a second.
    // Two attempts are enough to show that a timed-out one is retried like any other failure.
    ValidateVms executor(SshRetrySchedule{.attempts = 2, .attempt_time_limit = 300ms});
    auto result = executor.execute(context, {});
    ASSERT_FALSE(result);
    // The limit is what gets logged, not the error or output that the abandoned call returns.
    EXPECT_THAT(lines_of(logs, base::log::Level::warn),
                ElementsAre("  \u2717 SSH attempt timed out after 300ms (attempt 1/2)",
                            "  \u2717 SSH attempt timed out after 300ms (attempt 2/2)"));
    // The single pause lies between the two attempts; none follows the second.
    EXPECT_THAT(clock_.sleeps(), ElementsAre(5s));
}

TEST_F(ValidateVmsTest, AStopRequestEndsTheWalkDuringAnAttempt) {
    auto context = scripted_context(
        {{"k8s-master-0", "10.0.0.4", store::VMRole::master}, {"k8s-worker-0", "10.0.0.5", store::VMRole::worker}});
    std::stop_source stop;
    // The stop is requested from inside the first attempt, so it arrives while execute is waiting
    // for the answer. It reaches the silent machine through the attempt's own token, which
    // attempt_command links to the caller's.
    machines_->respond("10.0.0.4", [&stop](const remote::ssh::RemoteCommand& command, std::stop_token attempt) {
        stop.request_stop();
        return FakeRemoteCommandRunner::silent()(command, std::move(attempt));
    });
    auto result = ValidateVms().execute(context, stop.get_token());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Validation of the provisioned VMs was stopped");
    // The second machine is never contacted, and the stopped attempt is neither retried nor
    // followed by a pause.
    EXPECT_EQ(machines_->calls().size(), 1u);
    EXPECT_TRUE(clock_.sleeps().empty());
}

TEST_F(ValidateVmsTest, StartChecksComeBeforeAnyConnection) {
    ValidateVms executor;
    // A missing list and an empty one are separate cases with different messages, so this list is
    // reset while the next stays present but empty.
    auto no_list = scripted_context({});
    no_list.state.vms.reset();
    auto empty_list = scripted_context({});
    // Holds a machine, because the list is checked before the SSH settings and an empty one would
    // fail there first.
    auto no_ssh = scripted_context({{"k8s-master-0", "10.0.0.2", store::VMRole::master}});
    no_ssh.config.settings.ssh.reset();
    // Holds a pointer because execute needs a context it can change, while the elements of the
    // braced list below are const.
    struct Case {
        Context* context;
        std::string error;
    };
    for (const auto& c :
         {Case{&no_list, "Missing provisioned VMs in context"}, Case{&empty_list, "No VMs were provisioned"},
          Case{&no_ssh, "Missing SSH settings in context"}}) {
        base::log::CaptureSink logs;
        auto result = executor.execute(*c.context, {});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), c.error);
        EXPECT_TRUE(logs.matching("Attempt").empty());
        // The fixture's machines_ points to the runner of the context created last, so each case
        // takes the runner from its own context.
        auto* machines = dynamic_cast<FakeRemoteCommandRunner*>(c.context->ssh.get());
        ASSERT_NE(machines, nullptr);
        EXPECT_TRUE(machines->calls().empty());
    }
}

TEST_F(ValidateVmsTest, EstimateValidationAndFingerprintFollowTheirInputs) {
    ValidateVms executor;
    auto context = context_for("ubuntu", {});
    EXPECT_EQ(executor.estimated_duration(context), 15u);
    // An infrastructure is set, but it is not a full install, so the flat 15 seconds remain.
    context.config.infrastructure = config::K8sInstallation{};
    EXPECT_EQ(executor.estimated_duration(context), 15u);
    context.config.infrastructure = config::FullInstall{};  // 3 masters, 2 workers
    // 3 masters and 2 workers at 15 seconds each give a weight of 75.
    EXPECT_EQ(executor.steps(context),
              (std::vector<StepInfo>{{"validate_provisioned_v_ms", "Validate provisioned VMs", 75}}));
    config::FullInstall absurd;
    // Adding the default 2 workers to this count would wrap around to 1 and give an estimate of 15
    // seconds; the largest value is expected instead.
    absurd.vm_config.master_count = std::numeric_limits<std::uint64_t>::max();
    context.config.infrastructure = absurd;
    EXPECT_EQ(executor.estimated_duration(context), std::numeric_limits<std::uint64_t>::max());

    // Only the SSH settings are fed.
    const auto with_ssh = executor.fingerprint(context);
    // Infrastructure and machine list are both removed and the fingerprint must stay the same; the
    // key's password, changed next, is part of the SSH settings and must alter it.
    context.config.infrastructure.reset();
    context.state.vms.reset();
    EXPECT_EQ(executor.fingerprint(context), with_ssh);
    context.config.settings.ssh->private_key_password = base::SecretText("phrase");
    EXPECT_NE(executor.fingerprint(context), with_ssh);

    EXPECT_EQ(executor.validate(context, {}), std::nullopt);
    // Must come after the fingerprint checks, which need the settings in place.
    context.config.settings.ssh.reset();
    base::log::CaptureSink logs;
    EXPECT_EQ(executor.validate(context, {}),
              std::vector{config::ConfigError(config::ConfigErrorKind::missed_ssh_config)});
    EXPECT_THAT(lines_of(logs, base::log::Level::error), ElementsAre("No SSH settings found 2"));
}

}  // namespace
}  // namespace installer_commons::engine::vm_provisioning
