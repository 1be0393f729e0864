/*
 * Checks that SSH logins work by running an echo command on the nodes held in the context's
 * credentials, so those must have been gathered before execute runs. Execute walks the
 * control-plane nodes and then the workers, picks a login user for each, and hands each login to
 * probe_node, which runs a watchdog thread beside the blocking call. A failed login is logged and
 * remembered in one flag, and that flag decides the single error returned after the walk.
 */
#include "commons/engine/kubernetes_provisioning/validate_nodes.h"

#include <atomic>
#include <expected>
#include <string>
#include <thread>

#include "commons/base/assert.h"
#include "commons/base/concurrency.h"
#include "commons/base/debug_format.h"
#include "commons/base/log.h"
#include "commons/base/snake_case.h"
#include "commons/base/utf8.h"
#include "commons/engine/core/config_fingerprint.h"
#include "commons/engine/core/context.h"
#include "commons/remote/ssh/remote_command_runner.h"

namespace installer_commons::engine::kubernetes_provisioning {
namespace {

constexpr std::string_view validate_nodes_log_target =
    "installer_commons::executors::tasks::kubernetes_provisioning::validate_nodes";
constexpr std::string_view validate_nodes_name = "Validate node connectivity";
constexpr std::string_view probe_command = "echo SSH connection successful";
constexpr std::string_view expected_answer = "SSH connection successful";
// A node's output reaches the log; a long or hostile answer is cut here.
constexpr std::size_t max_output_in_message = 1000;

// The result is a view into the argument, so the caller's text must outlive it. Blank or empty
// text gives an empty view. For "  \r\nSSH connection successful \n\n" the first kept index is 4
// and the last 28, so 28 - 4 + 1 = 25 characters remain.
std::string_view trim(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n\v\f";
    auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// One login with the probe command as `user` with the run's key, the whole
// of it (key, connection, command) bounded by `limit`. When the limit passes
// the attempt is stopped, which closes its connection.
base::Status probe_node(remote::ssh::RemoteCommandRunner& runner, std::string_view user,
                        const store::NodeCredentials& node, std::chrono::nanoseconds limit, std::stop_token stop) {
    std::stop_source attempt;
    // Links the caller's stop to this attempt's own stop source, which the watchdog can also
    // trigger without stopping the whole run. If the caller has already stopped, the callback runs
    // right here and the attempt starts with its token stopped.
    std::stop_callback forward(stop, [&attempt] { attempt.request_stop(); });
    std::atomic<bool> expired = false;
    std::jthread watchdog([&](std::stop_token finished) {
        // A true result means the full limit passed; the stop request made after the run ends the
        // sleep early and leaves the flag unset. The flag is set before the stop, so a run ended
        // by the watchdog is always reported as a timeout.
        if (base::sleep_for(limit, finished)) {
            expired = true;
            attempt.request_stop();
        }
    });
    auto output = runner.run(remote::ssh::RemoteCommand{.host = node.hostname,
                                                        .port = node.ssh_port,
                                                        .command = std::string(probe_command),
                                                        .user = std::string(user)},
                             attempt.get_token());
    watchdog.request_stop();
    // Joining before the flag is read settles the outcome: after this the watchdog can no longer
    // change it.
    watchdog.join();

    // Checked before the output, because a stopped run may come back as an SSH error that would
    // hide the timeout. A stop from the caller leaves the flag false and is judged by what the
    // runner returned.
    if (expired) return std::unexpected(node_timeout_error(node.hostname));
    if (!output) return std::unexpected(node_ssh_error(user, node.hostname, output.error()));
    // A command that ended without an exit status counts as failed too, since an empty optional
    // differs from 0. The message then says "exit None", while status 3 gives "exit Some(3)".
    if (output->exit_status != 0u) {
        auto status =
            base::debug_optional(output->exit_status, [](std::uint32_t code) { return std::to_string(code); });
        return base::fail(fmt::format(
            "SSH command on {} failed (exit {}): {}", node.hostname, status,
            base::sanitize_for_message(base::decode_utf8_lossy(output->stderr_bytes), max_output_in_message)));
    }
    auto answer = base::decode_utf8_lossy(output->stdout_bytes);
    // Status 0 is not enough: a login shell that prints a banner or ignores the command is caught
    // by comparing the whole trimmed answer.
    if (trim(answer) != expected_answer) {
        return base::fail(fmt::format("SSH command on {} returned unexpected output: {}", node.hostname,
                                      base::sanitize_for_message(trim(answer), max_output_in_message)));
    }
    return {};
}

}  // namespace

base::Error node_timeout_error(std::string_view hostname) {
    return base::Error(fmt::format("SSH connection to {} timed out after 10 seconds", hostname));
}

base::Error node_ssh_error(std::string_view ssh_user, std::string_view hostname, const remote::ssh::SshError& error) {
    return base::Error(
        fmt::format("SSH connection to {}@{} failed: {}", ssh_user, hostname, remote::ssh::to_string(error)));
}

std::string_view ValidateNodes::name() const { return validate_nodes_name; }

std::string ValidateNodes::id() const { return base::snake_case(validate_nodes_name); }

base::Status ValidateNodes::execute(Context& context, std::stop_token stop) const {
    base::log::info(validate_nodes_log_target, "Starting validation of all cluster nodes...");
    if (!context.state.credentials) return base::fail("Missing cluster credentials in context!");
    const auto& credentials = *context.state.credentials;
    INSTALLER_ASSERT(context.ssh, "every context holds an SSH client for the run's identity");
    auto& runner = *context.ssh;
    const auto& ssh = context.config.settings.ssh;

    bool any_failed = false;
    // Returns nothing on purpose: a failure only sets the flag, so the loops below go on to the
    // next login.
    auto check = [&](const store::NodeCredentials& node, std::string_view user) {
        base::log::info(validate_nodes_log_target, "Validating SSH connection to {}@{}:{}...", user, node.hostname,
                        node.ssh_port);
        if (auto probed = probe_node(runner, user, node, node_limit_, stop); !probed) {
            base::log::error(validate_nodes_log_target, "Node {} validation failed: {}", node.hostname,
                             probed.error().message());
            any_failed = true;
            return;
        }
        base::log::info(validate_nodes_log_target, "Successfully connected to {}@{}", user, node.hostname);
    };
    // Each node is checked as the user the cluster installation logs in
    // with (its own, else the configured one), with the configured key that
    // the installation's agent holds.
    auto installation_user = [&](const store::NodeCredentials& node) -> std::string_view {
        // Without SSH settings the node's own user is returned even when it is empty, because
        // there is nothing to fall back on. The view points into the context, which outlives the
        // walk.
        if (!node.ssh_user.empty() || !ssh) return node.ssh_user;
        return ssh->user;
    };
    for (std::size_t i = 0; i < credentials.control_plane_nodes.size(); ++i) {
        const auto& node = credentials.control_plane_nodes[i];
        check(node, installation_user(node));
        // The kubeconfig is fetched from the first control-plane node as the
        // configured user: that login must work too.
        if (i == 0 && ssh && installation_user(node) != ssh->user) check(node, ssh->user);
    }
    for (const auto& node : credentials.worker_nodes) check(node, installation_user(node));

    if (any_failed) return base::fail("One or more nodes failed SSH validation");
    base::log::info(validate_nodes_log_target, "All nodes validated successfully. SSH connectivity confirmed.");
    return {};
}

std::vector<StepInfo> ValidateNodes::steps(const Context& context) const {
    // The whole walk is one step, and its id equals the executor's own.
    return {StepInfo{.id = id(), .title = std::string(name()), .weight = estimated_duration(context)}};
}

std::string ValidateNodes::fingerprint(const Context& context) const {
    return kubernetes_provisioning_fingerprint(context.config.infrastructure);
}

}  // namespace installer_commons::engine::kubernetes_provisioning
