/*
 * Measures a machine over SSH by running one command there and turning its output into CPU, memory
 * and storage figures. A probe first gets its decoded key from ProbeKeys, then runs the command
 * through the given runner or a client of its own, and passes the output to resources_from_output.
 * The caller's stop request and the time limit meet in one stop source, which ends the SSH work.
 * Failures at these steps come back as an error beside the address in the ProbeOutcome.
 */
#include "commons/remote/probe/vm.h"

#include "commons/base/concurrency.h"
#include "commons/base/debug_format.h"
#include "commons/base/log.h"
#include "commons/base/stop_timer.h"
#include "commons/base/utf8.h"
#include "commons/config/unicode_text.h"
#include "commons/remote/ssh/private_key.h"
#include "commons/remote/ssh/ssh_manager.h"

#include <fmt/core.h>

#include <limits>
#include <vector>

namespace installer_commons::remote::probe {
namespace {

constexpr std::string_view log_target = "installer_commons::installer::utils::vm_cluster::vm";

// A node's standard error reaches the operator's message and the log
// escaped: it is the machine's text, and a line feed or a terminal sequence
// in it must not forge a log record or reach a terminal. More than this says
// nothing more about why the command failed.
constexpr std::size_t max_shown_stderr_bytes = 2048;

std::string debug_exit(std::optional<std::uint32_t> status) {
    return status ? fmt::format("Some({})", *status) : "None";
}

// An optional "+", then ASCII digits and nothing else, within the type.
template <typename T>
base::Result<T> parse_unsigned(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    // Tested after the sign is removed, so a lone "+" is refused as well.
    if (text.empty()) return base::fail("cannot parse integer from empty string");
    T value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return base::fail("invalid digit found in string");
        T digit = static_cast<T>(c - '0');
        // The limit is checked before multiplying, because unsigned arithmetic would wrap
        // silently. For 32 bits, 429496729 followed by 5 gives the maximum 4294967295 and passes;
        // followed by 6 it is refused.
        if (value > (std::numeric_limits<T>::max() - digit) / 10) {
            return base::fail("number too large to fit in target type");
        }
        value = value * 10 + digit;
    }
    return value;
}

// Every probe's time limit, kept by one thread for all of them rather than a
// watchdog thread each.
base::StopTimer& probe_time_limits() {
    // Never destroyed: the program may end while a probe is still ending.
    static auto* timer = new base::StopTimer();
    return *timer;
}

}  // namespace

std::string to_json_text(const VmResources& resources) {
    return fmt::format(R"({{"cpu":{},"memory_mb":{},"storage_mb":{}}})", resources.cpu, resources.memory_mb,
                       resources.storage_mb);
}

base::Result<VmResources> resources_from_output(const SocketAddress& address, const ssh::ExecOutput& output) {
    // The status is optional, and an absent one also differs from 0, so a command that ended
    // without a status counts as failed.
    if (output.exit_status != 0u) {
        std::string stderr_text = base::decode_utf8_lossy(output.stderr_bytes);
        base::log::warn(log_target, "SSH command on {} failed (exit {}): {}", address.to_string(),
                        debug_exit(output.exit_status),
                        base::sanitize_for_message(config::trim_white_space(stderr_text), max_shown_stderr_bytes));
        return base::fail(fmt::format("SSH command failed on {} (exit {}): {}", address.to_string(),
                                      debug_exit(output.exit_status),
                                      base::sanitize_for_message(stderr_text, max_shown_stderr_bytes)));
    }
    std::string text = base::decode_utf8_lossy(output.stdout_bytes);
    // Trimming first keeps a final line break from counting as another line.
    std::string_view rest = config::trim_white_space(text);
    std::vector<std::string_view> lines;
    while (!rest.empty()) {
        auto end = rest.find('\n');
        auto line = rest.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    // Lines after the third are ignored. The first three must hold, in this order, the CPU count,
    // the memory in kilobytes and the disk space in bytes.
    if (lines.size() < 3) {
        return base::fail(fmt::format("Unexpected resource output from {}: expected 3 lines, got {}",
                                      address.to_string(), lines.size()));
    }
    auto cpu = parse_unsigned<std::uint32_t>(config::trim_white_space(lines[0]));
    if (!cpu) return std::unexpected(std::move(cpu.error()).context("Failed to parse CPU core count"));
    auto memory_kb = parse_unsigned<std::uint64_t>(config::trim_white_space(lines[1]));
    if (!memory_kb) return std::unexpected(std::move(memory_kb.error()).context("Failed to parse available memory"));
    auto free_bytes = parse_unsigned<std::uint64_t>(config::trim_white_space(lines[2]));
    if (!free_bytes) {
        return std::unexpected(std::move(free_bytes.error()).context("Failed to parse available disk space"));
    }
    // Both shifts convert to megabytes of 1024 * 1024 bytes and round down: 2047 kB of memory
    // becomes 1.
    return VmResources{*cpu, *memory_kb >> 10, *free_bytes >> 20};
}

ProbeKeys::Decoded ProbeKeys::decode(const base::SecretText& key_text,
                                     const std::optional<base::SecretText>& passphrase, const std::stop_token& stop) {
    // The lock is held during decoding too, so probes that ask for the same key at once wait for
    // the first result instead of repeating the work. Probes with other keys wait as well.
    base::MutexLock lock(mutex_);
    for (const auto& entry : entries_) {
        // A failed decode is stored like a successful one, so a bad key or passphrase gives the
        // same error again without another attempt.
        if (entry.key_text == key_text && entry.passphrase == passphrase) return entry.decoded;
    }
    auto key = ssh::load_private_key(ssh::PrivateKeySource{ssh::PrivateKeySource::Inline{key_text, passphrase}}, stop);
    Decoded decoded =
        key ? Decoded(std::make_shared<const ssh::PrivateKey>(std::move(*key))) : Decoded(std::unexpected(key.error()));
    // A stop may have cut the decoding short, and storing that result would pass the error on to
    // later probes with the same key.
    if (!stop.stop_requested()) entries_.push_back(Entry{key_text, passphrase, decoded});
    return decoded;
}

ProbeOutcome fetch_vm_resources(VmProbeTarget target, const ProbeSettings& settings, std::stop_token stop) {
    // This cache lasts for one call. Callers probing several machines with one key can share a
    // ProbeKeys through the other overload.
    ProbeKeys keys;
    return fetch_vm_resources(std::move(target), settings, keys, std::move(stop));
}

ProbeOutcome fetch_vm_resources(VmProbeTarget target, const ProbeSettings& settings, ProbeKeys& keys,
                                std::stop_token stop) {
    const std::string address = target.address.to_string();
    base::log::info(log_target, "Checking SSH connectivity to {} (user: {})", address, target.user);

    auto key = keys.decode(target.key_text, target.passphrase, stop);
    if (!key) {
        auto shown = ssh::to_string(key.error());
        base::log::warn(log_target, "Failed to load SSH key for {}: {}", address, shown);
        return {target.address, base::fail("Failed to load SSH key: " + shown)};
    }

    // The client is built only when the settings name no runner, and it lives in this frame so
    // that the pointer stays valid until the function returns.
    std::optional<ssh::SshManager> own_client;
    ssh::RemoteCommandRunner* runner = settings.runner;
    if (runner == nullptr) runner = &own_client.emplace(std::nullopt, settings.host_key_policy, settings.ssh_limits);

    // The limit is fixed before the connection starts, so a machine that
    // accepts the login and then stays silent ends here rather than in the
    // session's own inactivity limit. Stopping the SSH work drops its
    // connection at once.
    std::stop_source abandon;
    // If the stop was already requested, the callback runs right here and the command starts with
    // a stopped token. It refers to abandon, which must therefore be declared first so that it is
    // destroyed last.
    std::stop_callback forward_stop(stop, [&] { abandon.request_stop(); });
    auto limit = probe_time_limits().arm(base::Deadline::after(settings.time_limit), abandon);
    auto output = runner->run(ssh::RemoteCommand{target.address.ip(), target.address.port(),
                                                 std::string(resource_command), ssh::KeyLogin{target.user, *key}},
                              abandon.get_token());
    // Both causes stop the same source, so the limit itself is asked whether it rang. Output that
    // arrived in time to be returned is used even if the limit has rung since.
    if (!output && limit.rang()) {
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(settings.time_limit).count();
        auto message = fmt::format("SSH connection to {} timed out after {} seconds", address, seconds);
        base::log::warn(log_target, "{}", message);
        return {target.address, base::fail(std::move(message))};
    }
    if (!output) {
        auto shown = ssh::to_string(output.error());
        base::log::warn(log_target, "SSH to {} failed: {}", address, shown);
        return {target.address, base::fail(fmt::format("SSH error on {}: {}", address, shown))};
    }
    auto resources = resources_from_output(target.address, *output);
    // Logged before the result is moved into the outcome below.
    if (resources) {
        base::log::info(log_target, "\u2713 SSH connectivity to {} OK ({} CPU, {} MB RAM)", address, resources->cpu,
                        resources->memory_mb);
    }
    return {target.address, std::move(resources)};
}

}  // namespace installer_commons::remote::probe
