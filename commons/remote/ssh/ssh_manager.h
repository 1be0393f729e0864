#pragma once
// The system's SSH client: the SSH identity of a run, its limits and its
// verified host keys. Every command gets a connection of its own; the decoded
// private key is kept for the manager's lifetime.

#include "commons/base/mutex.h"
#include "commons/remote/ssh/exec_output.h"
#include "commons/remote/ssh/host_key_policy.h"
#include "commons/remote/ssh/private_key.h"
#include "commons/remote/ssh/remote_command_runner.h"
#include "commons/remote/ssh/ssh_connection.h"
#include "commons/remote/ssh/ssh_error.h"
#include "commons/remote/ssh/ssh_identity.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>

namespace installer_commons::remote::ssh {

struct SshLimits {
    // Resolution, TCP connection, identification exchange and the first key
    // exchange together.
    std::chrono::nanoseconds connect_timeout = std::chrono::seconds(10);
    // A session with nothing received or sent for this long is given up.
    // There are no keepalives, so a command silent this long ends the session.
    std::optional<std::chrono::nanoseconds> inactivity_timeout = std::chrono::seconds(30);
    // Authentication after the handshake. A server that keeps the session
    // busy (ignore messages) never trips the inactivity limit, so the login
    // has a bound of its own; with the connect limit the whole login ends
    // within their sum.
    std::chrono::nanoseconds login_timeout = std::chrono::seconds(10);
    // Per output stream of one command. A kubeconfig or a playbook's facts
    // are kilobytes; a node that floods its output is cut off here rather
    // than held whole in memory.
    std::size_t output_limit = 16 * 1024 * 1024;
};

class SshManager final : public RemoteCommandRunner {
public:
    // The host-key policy is required: every connection verifies the server
    // against the known-hosts file it names.
    SshManager(std::optional<SshIdentity> identity, HostKeyPolicy host_key_policy, SshLimits limits = {});
    ~SshManager() override;
    SshManager(const SshManager&) = delete;
    SshManager& operator=(const SshManager&) = delete;

    const std::optional<SshIdentity>& identity() const { return identity_; }
    const HostKeyPolicy& host_key_policy() const { return host_key_policy_; }
    const SshLimits& limits() const { return limits_; }
    std::chrono::nanoseconds connect_timeout() const { return limits_.connect_timeout; }
    std::optional<std::chrono::nanoseconds> inactivity_timeout() const { return limits_.inactivity_timeout; }

    // The identity's decoded key: decoded by the first successful call (one
    // caller at a time; the others wait and share its result) and kept until
    // the manager goes. A failed load is tried again by the next call.
    // Without SSH settings: Connect "SshManager has no SSH identity configured".
    std::expected<const PrivateKey*, SshError> private_key(std::stop_token stop = {});

    // Connects and authenticates with the key as the user. Fails with
    // Timeout (connect limit, or connect and login limits together),
    // HostKeyRejected, AuthFailed or Connect.
    std::expected<SshConnection, SshError> connect(std::string_view user, std::string_view host, std::uint16_t port,
                                                   const PrivateKey& key, std::stop_token stop = {}) const;

    // Runs one command as the configured identity on its own connection. A
    // non-zero exit status is a result, not an error.
    std::expected<ExecOutput, SshError> execute(std::string_view host, std::uint16_t port, std::string_view command,
                                                std::stop_token stop = {});

    // As execute, with the given key and user instead of the identity; works
    // on a manager without SSH settings.
    std::expected<ExecOutput, SshError> execute_with_key(const PrivateKey& key, std::string_view host,
                                                         std::uint16_t port, std::string_view user,
                                                         std::string_view command, std::stop_token stop = {}) const;

    // execute, or execute_with_key when the command names its own login, or
    // as execute with the command's user in place of the identity's.
    std::expected<ExecOutput, SshError> run(const RemoteCommand& command, std::stop_token stop = {}) override;

private:
    std::expected<ExecOutput, SshError> execute_as(std::string_view user, std::string_view host, std::uint16_t port,
                                                   std::string_view command, std::stop_token stop);

    HostKeyPolicy host_key_policy_;
    std::optional<SshIdentity> identity_;
    SshLimits limits_;
    base::Mutex decoded_key_permit_;
    std::unique_ptr<PrivateKey> decoded_key_ INSTALLER_GUARDED_BY(decoded_key_permit_);
    // Published once the key is stored, so later calls read it without the permit.
    std::atomic<const PrivateKey*> decoded_key_ready_{nullptr};
};

}  // namespace installer_commons::remote::ssh
