#pragma once
// The system's SSH client: the SSH identity of a run, its time limits and its
// verified host keys. Every command gets a connection of its own; the decoded
// private key is kept for the manager's lifetime.

#include "commons/config/settings.h"
#include "commons/remote/ssh/exec_output.h"
#include "commons/remote/ssh/host_key_policy.h"
#include "commons/remote/ssh/private_key.h"
#include "commons/remote/ssh/ssh_connection.h"
#include "commons/remote/ssh/ssh_error.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>

namespace installer_commons::remote::ssh {

// The SSH agent running inside WSL that holds the operator's key; defined and
// started by the WSL bridge. Its owner stops the agent when it releases it.
class WslSshAgent;

struct SshLimits {
    // Resolution, TCP connection, identification exchange and the first key
    // exchange together; authentication is not covered.
    std::chrono::nanoseconds connect_timeout = std::chrono::seconds(10);
    // A session with nothing received or sent for this long is given up.
    // There are no keepalives, so a command silent this long ends the session.
    std::optional<std::chrono::nanoseconds> inactivity_timeout = std::chrono::seconds(30);
};

class SshManager {
public:
    // The host-key policy is required: every connection verifies the server
    // against the known-hosts file it names.
    SshManager(std::optional<config::SshConfig> ssh_config, HostKeyPolicy host_key_policy, SshLimits limits = {});
    ~SshManager();
    SshManager(const SshManager&) = delete;
    SshManager& operator=(const SshManager&) = delete;

    const std::optional<config::SshConfig>& ssh_config() const { return ssh_config_; }
    const HostKeyPolicy& host_key_policy() const { return host_key_policy_; }
    std::chrono::nanoseconds connect_timeout() const { return limits_.connect_timeout; }
    std::optional<std::chrono::nanoseconds> inactivity_timeout() const { return limits_.inactivity_timeout; }

    // The identity's decoded key: decoded by the first successful call (one
    // caller at a time; the others wait and share its result) and kept until
    // the manager goes. A failed load is tried again by the next call.
    // Without SSH settings: Connect "SshManager has no SSH identity configured".
    std::expected<const PrivateKey*, SshError> private_key();

    // Connects and authenticates with the key as the user. Fails with
    // Timeout (connect limit), HostKeyRejected, AuthFailed or Connect.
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

    // The slot for this manager's WSL agent: empty when built, filled and
    // cleared by the WSL bridge under its mutex. Releasing the manager
    // releases the agent it holds.
    struct WslAgentSlot {
        std::mutex mutex;
        std::shared_ptr<WslSshAgent> agent;
    };
    WslAgentSlot& wsl_agent() { return wsl_agent_; }

private:
    HostKeyPolicy host_key_policy_;
    std::optional<config::SshConfig> ssh_config_;
    SshLimits limits_;
    std::mutex decoded_key_permit_;
    std::unique_ptr<PrivateKey> decoded_key_;
    std::atomic<const PrivateKey*> decoded_key_ready_{nullptr};
    WslAgentSlot wsl_agent_;
};

}  // namespace installer_commons::remote::ssh
