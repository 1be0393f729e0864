/*
 * Turns the verdict of KnownHosts::check into a yes or no for one connection and logs every
 * outcome except a key already known. The check itself records a first contact, so this code only
 * reports it. The file is consulted anew on each call, and the handler keeps no result between
 * calls.
 */
#include "commons/remote/ssh/host_key_policy.h"

#include "commons/base/log.h"
#include "commons/remote/ssh/known_hosts.h"

#include <fmt/core.h>

namespace installer_commons::remote::ssh {
namespace {
constexpr std::string_view log_target = "installer_commons::installer::utils::ssh::client";
}

bool SshHandler::accept_server_key(std::string_view label, std::string_view host, std::uint16_t port,
                                   std::string_view server_key_blob) const {
    KnownHosts known_hosts(host_key_policy_.known_hosts_file);
    auto checked = known_hosts.check(host, port, server_key_blob);
    if (checked && checked->verdict == HostKeyVerdict::known) return true;
    // Only the messages name the presented key.
    std::string presented = sha256_fingerprint(server_key_blob);
    // Any failure of the check refuses the connection, including a lock not obtained in time or a
    // malformed key on first contact.
    if (!checked) {
        base::log::warn(log_target, "{}: cannot verify the host key {} of {}: {}", label, presented,
                        known_host_name(host, port), checked.error());
        return false;
    }
    switch (checked->verdict) {
        // Already answered by the early return; listed so that the switch names each verdict.
        case HostKeyVerdict::known: return true;
        case HostKeyVerdict::recorded:
            base::log::info(log_target, "{}: first contact with {}, host key {} recorded in {}", label,
                            known_host_name(host, port), presented, known_hosts.file().string());
            return true;
        // Also the verdict for a presented key that is itself marked revoked.
        case HostKeyVerdict::changed: break;
    }
    std::string expected, lines;
    for (const auto& entry : checked->entries) {
        if (!expected.empty()) {
            expected += ", ";
            lines += ", ";
        }
        expected += fmt::format("{} {}{}", entry.key_type, sha256_fingerprint(entry.key_blob),
                                entry.revoked ? " (revoked)" : "");
        lines += std::to_string(entry.line);
    }
    base::log::warn(log_target,
                    "{}: the host key of {} has changed: expected {}, presented {}. The connection is refused; "
                    "if the change is legitimate, remove the entry for {} (line {}) from {} and connect again",
                    label, known_host_name(host, port), expected, presented, known_host_name(host, port), lines,
                    known_hosts.file().string());
    return false;
}

}  // namespace installer_commons::remote::ssh
