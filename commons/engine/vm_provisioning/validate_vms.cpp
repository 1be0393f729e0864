/*
 * Walks the provisioned machines in list order and runs a small command on each over SSH, retrying
 * with growing pauses until it exits with 0 or the attempts run out. The execute method takes the
 * machine list, the SSH client and the clock from the context, so an earlier step must have filled
 * in the list. It hands each try to attempt_command, which reduces it to output, an SSH error or a
 * passed time limit. Unreachable machines are collected and reported together at the end, whereas
 * a stop request ends the walk at once. Planning works from the configuration instead: the step's
 * weight comes from the configured machine counts, and validation and the fingerprint look at the
 * SSH settings.
 */
#include "commons/engine/vm_provisioning/validate_vms.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "commons/base/assert.h"
#include "commons/base/clock.h"
#include "commons/base/concurrency.h"
#include "commons/base/debug_format.h"
#include "commons/base/log.h"
#include "commons/base/utf8.h"
#include "commons/config/unicode_text.h"
#include "commons/engine/core/config_fingerprint.h"
#include "commons/engine/core/context.h"
#include "commons/remote/ssh/remote_command_runner.h"

namespace installer_commons::engine::vm_provisioning {
namespace {

constexpr std::string_view validate_vms_log_target =
    "installer_commons::executors::tasks::vm_provisioning::executors::validate_vms";

// Kept apart from SshError so that the log can name the time limit instead of the error an
// abandoned call returns.
struct AttemptTimedOut {};
using Attempt = std::variant<remote::ssh::ExecOutput, remote::ssh::SshError, AttemptTimedOut>;

// One command on the machine, the whole call bounded: a machine that accepts
// the connection and then stays silent must not hold the walk for the
// session's own inactivity limit. Stopping the SSH work drops its connection,
// so nothing of the attempt outlives it.
Attempt attempt_command(remote::ssh::RemoteCommandRunner& ssh, const std::string& host, std::uint16_t port,
                        std::chrono::nanoseconds time_limit, std::stop_token stop) {
    // Joins two reasons to give up, the caller's stop and the time limit, into the one token the
    // SSH call watches. If the caller has already stopped, the callback below fires while it is
    // being constructed, and the call starts with a stopped token.
    std::stop_source abandon;
    std::stop_callback forward_stop(stop, [&] { abandon.request_stop(); });
    std::atomic<bool> limit_passed{false};
    // This deadline does not run on the context's clock, so a fake clock there shortens the pauses
    // between attempts but not the attempts themselves.
    const auto deadline = base::Deadline::after(time_limit);
    std::jthread watchdog([&](std::stop_token finished) {
        // True means the deadline was reached; a request to finish wakes the thread early and
        // leaves the flag unset.
        if (base::sleep_until(deadline, finished)) {
            limit_passed = true;
            abandon.request_stop();
        }
    });
    auto output =
        ssh.run(remote::ssh::RemoteCommand{.host = host, .port = port, .command = std::string(ssh_check_command)},
                abandon.get_token());
    // The thread is joined before the flag is read, so its value is final. Without the request, a
    // fast answer would still wait out the whole limit.
    watchdog.request_stop();
    watchdog.join();
    // Success is tested first, so a command that exits with 0 just as the limit passes still
    // counts. The limit comes next, because an abandoned call may return an error of its own that
    // would hide the real cause.
    if (output && output->exit_status == 0u) return std::move(*output);
    if (limit_passed) return AttemptTimedOut{};
    if (!output) return std::move(output.error());
    return std::move(*output);
}

}  // namespace

ValidateVms::ValidateVms(SshRetrySchedule schedule) : schedule_(schedule) {}

base::Status ValidateVms::execute(Context& context, std::stop_token stop) const {
    base::log::info(validate_vms_log_target, "Validating SSH connectivity to provisioned VMs...");
    if (!context.state.vms) return base::fail("Missing provisioned VMs in context");
    const auto vms = *context.state.vms;
    if (vms.empty()) return base::fail("No VMs were provisioned");
    if (!context.config.settings.ssh) return base::fail("Missing SSH settings in context");
    INSTALLER_ASSERT(context.ssh, "every context holds an SSH client for the run's identity");

    base::log::info(validate_vms_log_target, "VMs are booting and initializing. This may take several minutes...");
    base::log::info(validate_vms_log_target, "Waiting for all {} VMs to become accessible via SSH", vms.size());

    const auto attempts = schedule_.attempts;
    std::vector<std::string> failures;
    for (const auto& vm : vms) {
        base::log::info(validate_vms_log_target, "Validating SSH connectivity to {} ({})", vm.name, vm.ip_address);
        // Each machine starts again from the first pause; long waits for one do not carry over to
        // the next.
        auto pause = schedule_.first_pause;
        bool accessible = false;
        // With the default schedule a machine that never answers takes up to ten attempts of 10 s
        // and nine pauses adding up to 375 s, close to eight minutes. With zero attempts the loop
        // is skipped and the machine counts as failed.
        for (std::uint32_t n = 1; n <= attempts && !accessible; ++n) {
            base::log::info(validate_vms_log_target, "  Attempt {}/{} - connecting to {}...", n, attempts,
                            vm.ip_address);
            auto attempt =
                attempt_command(*context.ssh, vm.ip_address, schedule_.port, schedule_.attempt_time_limit, stop);
            // Checked before the outcome is read, since a stop also cuts the attempt short and
            // would otherwise be logged as a fault of the machine. Even a successful answer is
            // dropped once a stop is requested.
            if (stop.stop_requested()) return base::fail("Validation of the provisioned VMs was stopped");
            if (std::holds_alternative<AttemptTimedOut>(attempt)) {
                base::log::warn(validate_vms_log_target, "  \u2717 SSH attempt timed out after {} (attempt {}/{})",
                                base::debug_duration(schedule_.attempt_time_limit), n, attempts);
            } else if (const auto* error = std::get_if<remote::ssh::SshError>(&attempt)) {
                base::log::warn(validate_vms_log_target, "  \u2717 SSH error (attempt {}/{}): {}", n, attempts,
                                remote::ssh::to_string(*error));
            } else if (const auto& output = std::get<remote::ssh::ExecOutput>(attempt); output.exit_status == 0u) {
                base::log::info(validate_vms_log_target, "\u2713 {} is accessible via SSH", vm.name);
                accessible = true;
                // Goes back to the loop condition, which ends the loop because the machine is
                // accessible, and so skips the pause below.
                continue;
            } else {
                // The machine's own words: decoded, trimmed and escaped before
                // they reach the log.
                auto standard_error = base::decode_utf8_lossy(output.stderr_bytes);
                base::log::warn(validate_vms_log_target, "  \u2717 Connection failed (attempt {}/{}): {}", n, attempts,
                                base::sanitize_for_message(config::trim_white_space(standard_error)));
            }
            // No pause follows the last attempt, as nothing is left to wait for.
            if (n < attempts) {
                base::log::info(validate_vms_log_target, "  Waiting {} before next retry...",
                                base::debug_duration(pause));
                if (!context.clock->sleep_for(pause, stop))
                    return base::fail("Validation of the provisioned VMs was stopped");
                // From 40 s the doubled value of 80 s is cut to the default longest pause of 60 s,
                // and stays there.
                pause = std::min(pause * 2, schedule_.longest_pause);
            }
        }
        if (accessible) continue;
        auto failure = fmt::format(
            "Failed to establish SSH connection to {} ({}) after {} attempts. VM may still be booting or SSH service "
            "is not available.",
            vm.name, vm.ip_address, attempts);
        base::log::error(validate_vms_log_target, "Validation failed for {}: {}", vm.name, failure);
        failures.push_back(fmt::format("{}: {}", vm.name, failure));
    }

    if (failures.empty()) {
        base::log::info(validate_vms_log_target, "\u2713 All provisioned VMs are accessible and ready!");
        return {};
    }
    base::log::error(validate_vms_log_target, "SSH validation failed for {} VM(s):", failures.size());
    for (const auto& failure : failures) base::log::error(validate_vms_log_target, "  - {}", failure);
    // The returned error carries just the number of machines; names and addresses are in the log
    // lines above.
    return base::fail(
        fmt::format("SSH validation failed for {} VM(s). Check the logs above for details.", failures.size()));
}

std::uint64_t ValidateVms::estimated_duration(const Context& context) const {
    const auto& infrastructure = context.config.infrastructure;
    const auto* full_install = infrastructure ? std::get_if<config::FullInstall>(&*infrastructure) : nullptr;
    if (!full_install) return 15;
    // Counts come from a document; an absurd one must not wrap around.
    constexpr auto most = std::numeric_limits<std::uint64_t>::max();
    const auto& vm_config = full_install->vm_config;
    // The test subtracts instead of adding, so it cannot overflow itself. 3 masters and 2 workers
    // give 5 machines and 75 seconds; a sum beyond the range becomes the largest value, and the
    // division below then keeps the product there too.
    const auto machines =
        vm_config.master_count > most - vm_config.worker_count ? most : vm_config.master_count + vm_config.worker_count;
    return machines > most / 15 ? most : 15 * machines;
}

std::vector<StepInfo> ValidateVms::steps(const Context& context) const {
    return {StepInfo{.id = id(), .title = std::string(name()), .weight = estimated_duration(context)}};
}

// No value means no errors were found.
std::optional<std::vector<config::ConfigError>> ValidateVms::validate(const Context& context, std::stop_token) const {
    if (context.config.settings.ssh) return std::nullopt;
    base::log::error(validate_vms_log_target, "No SSH settings found 2");
    return std::vector{config::ConfigError(config::ConfigErrorKind::missed_ssh_config)};
}

std::string ValidateVms::fingerprint(const Context& context) const {
    FingerprintHasher hasher;
    const auto& ssh = context.config.settings.ssh;
    // Presence is written first, so absent settings and present ones feed the hasher differently.
    hasher.write_presence(ssh.has_value());
    if (ssh) hash_ssh_config(hasher, *ssh);
    return std::move(hasher).finish();
}

}  // namespace installer_commons::engine::vm_provisioning
