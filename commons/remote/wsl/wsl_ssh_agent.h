#pragma once
// The ssh-agent on the Linux side that holds the operator's decrypted key, so
// that Ansible logs into the nodes without the key ever being written to a
// file there. The run context holds one agent slot per run; the agent
// recorded in it is reused, and releasing it stops the agent and removes its
// socket folder.

#include "commons/base/mutex.h"
#include "commons/base/secret_text.h"
#include "commons/remote/ssh/ssh_error.h"
#include "commons/remote/ssh/ssh_identity.h"
#include "commons/remote/wsl/wsl_runner.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace installer_commons::remote::ssh {
class SshManager;
}

namespace installer_commons::remote::wsl {

class WslSshAgent {
public:
    WslSshAgent(std::string socket, std::uint32_t pid, WslRunner runner)
        : socket_(std::move(socket)), pid_(pid), runner_(std::move(runner)) {}
    // Stops the agent: blocks the releasing thread until the stop command ends.
    ~WslSshAgent();
    WslSshAgent(const WslSshAgent&) = delete;
    WslSshAgent& operator=(const WslSshAgent&) = delete;

    // The agent's socket path on the Linux side, as the start script printed it.
    const std::string& socket() const { return socket_; }
    std::uint32_t pid() const { return pid_; }

private:
    std::string socket_;
    std::uint32_t pid_;
    WslRunner runner_;
};

// Where a run keeps its agent: empty when made, filled by the first
// wsl_agent_socket, emptied by clear_wsl_agent. Releasing the slot releases
// the agent it holds, which stops it.
class WslAgentSlot {
public:
    WslAgentSlot() = default;
    ~WslAgentSlot() = default;
    WslAgentSlot(const WslAgentSlot&) = delete;
    WslAgentSlot& operator=(const WslAgentSlot&) = delete;

    // The recorded agent's pid, if one is recorded.
    std::optional<std::uint32_t> agent_pid() const;
    // Records an agent that was started elsewhere; one recorded before is
    // released, and so stopped.
    void record(std::unique_ptr<WslSshAgent> agent);

private:
    friend std::expected<std::string, ssh::SshError> wsl_agent_socket(WslAgentSlot&,
                                                                      const std::optional<ssh::SshIdentity>&,
                                                                      const WslRunner&);
    friend void clear_wsl_agent(WslAgentSlot&);

    mutable base::Mutex mutex_;
    std::unique_ptr<WslSshAgent> agent_ INSTALLER_GUARDED_BY(mutex_);
};

// How long the agent keeps the key: past the longest playbook run (30
// minutes) with room for the steps around it, so a decrypted key does not sit
// in an agent that was left behind (the installer killed, a run that timed out).
inline constexpr std::chrono::seconds agent_key_lifetime{3600};

// Variables the agent must not carry: it outlives the installer, and its
// environment is readable for as long as it runs.
inline constexpr std::string_view agent_hidden_variables[] = {"INSTALLER_HARBOR_PASSWORD", "VIRTUOZZO_PASSWORD"};

// The agent's socket path: the one recorded in the slot, else a new agent
// started with the identity's key and recorded. Callers of one slot start at
// most one agent. Fails with Connect "SshManager has no SSH identity
// configured" (checked first, even when an agent is recorded), the key
// loader's KeyNotFound/KeyFormat/KeyDecrypt (KeyDecrypt "encrypted key
// requires a passphrase" when none is configured), or the start's Agent
// errors; a failure leaves the slot as it was.
std::expected<std::string, ssh::SshError> wsl_agent_socket(WslAgentSlot& slot,
                                                           const std::optional<ssh::SshIdentity>& identity,
                                                           const WslRunner& runner);
// The same with the identity of the run's SSH client.
std::expected<std::string, ssh::SshError> wsl_agent_socket(WslAgentSlot& slot, const ssh::SshManager& manager,
                                                           const WslRunner& runner);

// Empties the slot; the agent that was recorded is stopped.
void clear_wsl_agent(WslAgentSlot& slot);

// The key as ssh-add reads it from standard input: unencrypted, so no
// passphrase ever has to reach ssh-add, whose prompt takes one line and could
// not carry a passphrase that holds a carriage return or line feed.
struct AgentKey {
    base::SecretText text;
};

// The key file's key for the agent, read by the same bounded reader and
// checked with the same decoder as every SSH login, so the agent takes every
// key and passphrase a login takes. Fails with KeyNotFound (the file cannot
// be read), KeyFormat or KeyDecrypt ("encrypted key requires a passphrase"
// when none is given), or Agent "serialize key: {}" when the decoded key
// cannot be written out unencrypted.
std::expected<AgentKey, ssh::SshError> load_agent_key(const std::filesystem::path& path,
                                                      const std::optional<base::SecretText>& passphrase);

// Starts an agent holding the key (for agent_key_lifetime), with
// agent_hidden_variables removed from its environment. The key travels on the
// script's standard input only. An agent whose ssh-add failed is stopped by
// the start script itself.
std::expected<std::unique_ptr<WslSshAgent>, ssh::SshError> start_wsl_ssh_agent(const WslRunner& runner,
                                                                               const AgentKey& key);

// Ends the agent and removes its socket and socket folder; blocks until the
// command ends. Never fails: a command that cannot run is logged as a warning,
// and an agent that is already gone is not reported.
void stop_wsl_ssh_agent(const WslRunner& runner, std::uint32_t pid, std::string_view socket);

struct AgentAddress {
    std::string socket;
    std::uint32_t pid = 0;
    friend bool operator==(const AgentAddress&, const AgentAddress&) = default;
};

// Reads the start script's output: the socket on the first line, the pid on
// the second (CR before LF dropped, each trimmed). Fails with Agent
// "Unexpected output from WSL ssh-agent: {}" or "invalid WSL ssh-agent PID {}: {}".
std::expected<AgentAddress, ssh::SshError> parse_agent_output(std::string_view output);

// The script run by `bash` to start the agent (exposed for tests).
std::string agent_start_script();

}  // namespace installer_commons::remote::wsl
