#pragma once
// The resource probe of one machine: log in with the operator's key, run one
// fixed command, and read how many processing units, how much available
// memory and how much free disk space the machine has.

#include "commons/base/error.h"
#include "commons/base/mutex.h"
#include "commons/base/secret_text.h"
#include "commons/remote/probe/socket_address.h"
#include "commons/remote/ssh/exec_output.h"
#include "commons/remote/ssh/host_key_policy.h"
#include "commons/remote/ssh/private_key.h"
#include "commons/remote/ssh/remote_command_runner.h"
#include "commons/remote/ssh/ssh_manager.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace installer_commons::remote::probe {

struct VmProbeTarget {
    std::string user;
    // The whole private-key file, in any form the SSH client's key loader reads.
    base::SecretText key_text;
    std::optional<base::SecretText> passphrase;
    SocketAddress address;
};

struct VmResources {
    // Processing units. Two-socket servers have 256 and more, so this is wider
    // than a byte; the JSON number is the same either way.
    std::uint32_t cpu = 0;
    std::uint64_t memory_mb = 0;   // available memory, MiB
    std::uint64_t storage_mb = 0;  // free space of the /dev/ file systems, MiB
    friend bool operator==(const VmResources&, const VmResources&) = default;
};

// {"cpu":…,"memory_mb":…,"storage_mb":…}
std::string to_json_text(const VmResources& resources);

struct ProbeOutcome {
    SocketAddress address;
    base::Result<VmResources> resources;
};

struct ProbeSettings {
    // Machines are verified against the installer's known-hosts file like
    // every other SSH login (trusted on first use).
    ssh::HostKeyPolicy host_key_policy;
    // Everything after the key is decoded: connection, login, the command
    // and its output.
    std::chrono::nanoseconds time_limit = std::chrono::seconds(30);
    ssh::SshLimits ssh_limits = {};
    // Where the command runs; absent means a fresh SSH client per machine,
    // without identity, with the limits above. Tests hand in scripted machines.
    ssh::RemoteCommandRunner* runner = nullptr;
};

// The keys of one probe of many machines, each decoded once and shared by
// every machine given the same key text and passphrase: the operator enters
// one key for all of them, and decoding can cost seconds (a PuTTY file's
// Argon2). A failed decoding is shared too; a cancelled one is not kept.
class ProbeKeys {
public:
    using Decoded = std::expected<std::shared_ptr<const ssh::PrivateKey>, ssh::SshError>;
    Decoded decode(const base::SecretText& key_text, const std::optional<base::SecretText>& passphrase,
                   const std::stop_token& stop);

private:
    struct Entry {
        base::SecretText key_text;
        std::optional<base::SecretText> passphrase;
        Decoded decoded;
    };
    // Held while a key decodes, so probes of the same key wait for it rather
    // than decode it again.
    base::Mutex mutex_;
    std::vector<Entry> entries_ INSTALLER_GUARDED_BY(mutex_);
};

// Three lines: nproc, MemAvailable in kB, and the free bytes of the /dev/
// file systems (each counted once). The sum is printed with "%.0f": mawk, the
// awk of Debian and Ubuntu, prints a number above 2^31 as "7.9269e+10",
// which would make every machine with more than 2 GiB free unreadable.
inline constexpr std::string_view resource_command =
    "nproc; awk '/MemAvailable/{print $2}' /proc/meminfo; "
    "df -B1 | awk 'NR>1 && $1~/^\\/dev\\// && !seen[$1]++ {sum+=$4} END{printf \"%.0f\\n\", sum}'";

// Probes one machine. Never fails as a call: every failure is the outcome's
// error, whose message is the text shown to the operator. A stop request
// abandons the SSH work. The key comes from `keys`, decoded there once for
// all probes that share them.
ProbeOutcome fetch_vm_resources(VmProbeTarget target, const ProbeSettings& settings, ProbeKeys& keys,
                                std::stop_token stop = {});
// The same with keys of its own.
ProbeOutcome fetch_vm_resources(VmProbeTarget target, const ProbeSettings& settings, std::stop_token stop = {});

// The resources in the command's result, or the error for a failed command
// (exit status not 0, or a signal), too few lines, or a line that is not a
// number.
base::Result<VmResources> resources_from_output(const SocketAddress& address, const ssh::ExecOutput& output);

}  // namespace installer_commons::remote::probe
