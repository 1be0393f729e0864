/*
 * Builds real contexts and checks what the constructor, use_config and restore leave in them: the
 * state directory, empty run data, the default runner and clock, and an SSH client derived from
 * the settings. The state directory reaches the client too, because its known_hosts file lies
 * below it. use_config replaces the configuration together with the client and agent slot and
 * leaves run data alone, whereas restore overwrites run data from a stored record.
 */
#include "commons/engine/core/context.h"

#include <gtest/gtest.h>

#include "commons/base/clock.h"
#include "commons/base/process.h"
#include "commons/engine/telemetry/telemetry_collector.h"
#include "commons/remote/ssh/ssh_manager.h"
#include "commons/remote/wsl/wsl_ssh_agent.h"

namespace installer_commons::engine {
namespace {

namespace fs = std::filesystem;

TEST(Context, StateDirectoryIsExpandedAndMadeAbsolute) {
    const base::Environment environment{{"HOME", "/home/operator"}};
    const auto cwd = fs::current_path();
    struct Case {
        std::string given;
        fs::path expected;
    };
    // HOME replaces a tilde that stands alone or is followed by a slash or backslash. "~state" is
    // therefore an ordinary relative name and lands below the working directory, and an empty path
    // stays empty instead of becoming the working directory.
    const Case cases[] = {
        {"~", "/home/operator"},
        {"~/state", "/home/operator/state"},
        {"~\\state", "/home/operator/state"},
        {"~state", cwd / "~state"},
        {"relative/dir", cwd / "relative/dir"},
        {"/var/lib/installer", "/var/lib/installer"},
        {"", ""},
    };
    for (const auto& c : cases) {
        // The environment is passed in, so the result does not depend on the HOME of the machine
        // running the test.
        Context context(config::Config{}, c.given, environment);
        EXPECT_EQ(context.state_dir, c.expected) << c.given;
        EXPECT_EQ(context.environment.variable("HOME"), "/home/operator");
    }
}

TEST(Context, StartsFresh) {
    Context context(config::Config{}, "/tmp/context-test");
    EXPECT_EQ(context.state, store::State{});
    EXPECT_TRUE(context.completed_steps_hashes.empty());
    EXPECT_TRUE(context.value_providers.empty());
    EXPECT_TRUE(context.secret_providers.empty());
    EXPECT_FALSE(context.deployed_charts);
    ASSERT_TRUE(context.telemetry);
    EXPECT_TRUE(context.telemetry->snapshot().steps.empty());
    EXPECT_EQ(context.process_runner, &base::real_process_runner());
    EXPECT_EQ(context.clock, &base::real_clock());
    // The starting sink takes every event and shows nothing.
    ASSERT_TRUE(context.progress);
    // There is nothing to expect here: the call passes by returning normally even for a failed
    // step with a detail text.
    emit_progress(*context.progress, "vm", "Provision Virtual Machines", ProgressStatus::failed, "error", "detail");
}

// The context's command runner is the SSH client the configuration names.
const remote::ssh::SshManager* ssh_client_of(const Context& context) {
    // Null when the context holds another kind of runner, so callers assert before dereferencing.
    // The pointer is borrowed from the context and goes stale once use_config replaces the client.
    return dynamic_cast<const remote::ssh::SshManager*>(context.ssh.get());
}

TEST(Context, SshClientForTheConfiguredIdentityVerifiesHostKeys) {
    config::Config config;
    config.settings.ssh = config::SshConfig{"ubuntu", {"/keys/id.pub"}, {"/keys/id"}, std::nullopt};
    Context context(config, "/tmp/context-test");
    const auto* client = ssh_client_of(context);
    ASSERT_NE(client, nullptr);
    const auto& ssh = *client;
    ASSERT_TRUE(ssh.identity());
    EXPECT_EQ(ssh.identity()->user, "ubuntu");
    // The path comes from the second key list, not from the .pub entry in the first.
    EXPECT_EQ(ssh.identity()->private_key_path, fs::path("/keys/id"));
    EXPECT_FALSE(ssh.identity()->passphrase);
    EXPECT_EQ(ssh.connect_timeout(), std::chrono::seconds(10));
    EXPECT_EQ(ssh.inactivity_timeout(), std::chrono::seconds(30));
    EXPECT_EQ(ssh.host_key_policy().known_hosts_file, fs::path("/tmp/context-test/known_hosts"));

    Context without(config::Config{}, "/tmp/context-test");
    ASSERT_NE(ssh_client_of(without), nullptr);
    // Without SSH settings a client still exists; it merely has no identity.
    EXPECT_FALSE(ssh_client_of(without)->identity());
}

TEST(Context, NewConfigurationBringsANewSshClientAndKeepsTheRunData) {
    Context context(config::Config{}, "/tmp/context-test");
    context.state.kube_api_address = "10.0.0.1";
    context.completed_steps_hashes["vm"] = "abc";
    // Plain addresses kept for comparison; they must not be dereferenced after use_config has
    // replaced the objects.
    const auto* old_ssh = context.ssh.get();
    const auto* old_agent_slot = context.wsl_agent.get();

    config::Config next;
    next.settings.name = "next";
    next.settings.ssh = config::SshConfig{"admin", {}, {"/keys/admin"}, std::nullopt};
    context.use_config(next);

    EXPECT_EQ(context.config, next);
    EXPECT_NE(context.ssh.get(), old_ssh);
    ASSERT_NE(ssh_client_of(context), nullptr);
    ASSERT_TRUE(ssh_client_of(context)->identity());
    EXPECT_EQ(ssh_client_of(context)->identity()->user, "admin");
    ASSERT_TRUE(context.wsl_agent);
    EXPECT_NE(context.wsl_agent.get(), old_agent_slot);
    // The new slot starts without an agent process.
    EXPECT_EQ(context.wsl_agent->agent_pid(), std::nullopt);
    EXPECT_EQ(context.state.kube_api_address, "10.0.0.1");
    EXPECT_EQ(context.completed_steps_hashes.at("vm"), "abc");
}

TEST(Context, RestoreTakesOverAPersistedRun) {
    Context context(config::Config{}, "/tmp/context-test");
    store::Meta stored;
    stored.status = store::RunStatus::in_progress;
    stored.data.kube_api_address = "10.0.0.9";
    stored.completed_steps_hashes = {{"vm", "1111"}, {"k8s", "2222"}};
    context.restore(stored);
    EXPECT_EQ(context.state, stored.data);
    EXPECT_EQ(context.completed_steps_hashes, stored.completed_steps_hashes);
    // What a save persists is what was restored.
    EXPECT_EQ(&context.run_view().state, &context.state);
}

}  // namespace
}  // namespace installer_commons::engine
