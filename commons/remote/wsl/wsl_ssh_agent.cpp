#include "commons/remote/wsl/wsl_ssh_agent.h"

#include "commons/base/log.h"
#include "commons/base/utf8.h"
#include "commons/config/unicode_text.h"
#include "commons/remote/ssh/key_file.h"
#include "commons/remote/ssh/private_key.h"
#include "commons/remote/ssh/putty_key.h"
#include "commons/remote/ssh/ssh_manager.h"
#include "commons/remote/wsl/shell_quote.h"
#include "commons/remote/wsl/text_output.h"

#include <fmt/core.h>

#include <cctype>
#include <charconv>
#include <optional>

namespace installer_commons::remote::wsl {

WslSshAgent::~WslSshAgent() { stop_wsl_ssh_agent(runner_, pid_, socket_); }

std::optional<std::uint32_t> WslAgentSlot::agent_pid() const {
    base::MutexLock lock(mutex_);
    if (!agent_) return std::nullopt;
    return agent_->pid();
}

void WslAgentSlot::record(std::unique_ptr<WslSshAgent> agent) {
    std::unique_ptr<WslSshAgent> released;
    {
        base::MutexLock lock(mutex_);
        released = std::exchange(agent_, std::move(agent));
    }
    // A replaced agent is stopped here, outside the lock.
}

namespace {

constexpr std::string_view log_target = "installer_commons::installer::utils::wsl";

// The parent folder of a socket path, as the start script made it.
std::string_view socket_folder(std::string_view socket) {
    auto slash = socket.rfind('/');
    if (slash == std::string_view::npos || slash == 0) return {};
    return socket.substr(0, slash);
}

std::string_view next_line(std::string_view& text, bool& found) {
    found = !text.empty();
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

}  // namespace

std::string agent_start_script() {
    // Standard input is the unencrypted key and nothing else. The agent's own
    // "echo Agent pid …" would land before the two lines we read, so its
    // assignments are applied silently. When ssh-add refuses the key the
    // agent is ended and its folder removed here, since nothing else will
    // ever learn its pid.
    return "umask 077; d=$(mktemp -d) || exit 1; "
           "a=$(ssh-agent -a \"$d/agent.sock\" -s) || { rmdir \"$d\"; exit 1; }; "
           "eval \"$a\" >/dev/null; "
           "ssh-add -t " +
           std::to_string(agent_key_lifetime.count()) +
           " -; s=$?; "
           "if [ $s -ne 0 ]; then kill \"$SSH_AGENT_PID\"; rm -f \"$d/agent.sock\"; rmdir \"$d\"; exit 1; fi; "
           "printf '%s\\n%s\\n' \"$SSH_AUTH_SOCK\" \"$SSH_AGENT_PID\"";
}

std::expected<AgentKey, ssh::SshError> load_agent_key(const std::filesystem::path& path,
                                                      const std::optional<base::SecretText>& passphrase) {
    // Missing, unreadable (a folder, a FIFO, no permission, too large) and not
    // UTF-8 all mean there is no key text to hand over.
    auto text = ssh::read_key_file(path);
    if (!text || !base::is_valid_utf8(text->expose())) {
        return std::unexpected(ssh::SshError::key_not_found(path));
    }
    auto key_error = [&](ssh::SshError error) {
        if (error.kind == ssh::SshErrorKind::key_decrypt && !passphrase)
            return ssh::SshError::key_decrypt("encrypted key requires a passphrase");
        return error;
    };

    // A PuTTY file is converted once (its key derivation can take seconds)
    // and the result checked by the login's decoder.
    if (ssh::is_putty_key_file(text->expose())) {
        auto converted = ssh::unencrypted_key_text(text->expose(), passphrase);
        if (!converted) return std::unexpected(key_error(ssh::classify_key_error(converted.error())));
        auto decoded = ssh::load_private_key({ssh::PrivateKeySource::Inline{*converted, std::nullopt}});
        if (!decoded) return std::unexpected(key_error(decoded.error()));
        return AgentKey{std::move(*converted)};
    }

    // Everything else goes through the login's decoder first, so a key or
    // passphrase the node checks accepted is never refused here, and one
    // they refused fails with the same text before any agent starts.
    auto decoded = ssh::load_private_key({ssh::PrivateKeySource::Inline{*text, passphrase}});
    if (!decoded) return std::unexpected(key_error(decoded.error()));
    auto unencrypted = ssh::unencrypted_key_text(text->expose(), passphrase);
    if (!unencrypted) return std::unexpected(ssh::SshError::agent("serialize key: " + unencrypted.error()));
    return AgentKey{std::move(*unencrypted)};
}

std::expected<AgentAddress, ssh::SshError> parse_agent_output(std::string_view output) {
    std::string text = base::decode_utf8_lossy(output);
    std::string_view rest = text;
    bool has_first = false, has_second = false;
    std::string socket(config::trim_white_space(next_line(rest, has_first)));
    std::string pid_text(config::trim_white_space(next_line(rest, has_second)));
    if (!has_first || !has_second || socket.empty() || pid_text.empty()) {
        return std::unexpected(
            ssh::SshError::agent("Unexpected output from WSL ssh-agent: " + detail::decode_trimmed(output)));
    }
    std::string_view digits = pid_text;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint32_t pid = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    std::optional<std::string_view> problem;
    if (digits.empty()) problem = "cannot parse integer from empty string";
    else if (error == std::errc::result_out_of_range) problem = "number too large to fit in target type";
    else if (error != std::errc() || end != digits.data() + digits.size() ||
             !std::isdigit(static_cast<unsigned char>(digits.front())))
        problem = "invalid digit found in string";
    if (problem) {
        return std::unexpected(
            ssh::SshError::agent(fmt::format("invalid WSL ssh-agent PID {}: {}", pid_text, *problem)));
    }
    return AgentAddress{std::move(socket), pid};
}

std::expected<std::unique_ptr<WslSshAgent>, ssh::SshError> start_wsl_ssh_agent(const WslRunner& runner,
                                                                               const AgentKey& key) {
    auto command = runner.bash_command(agent_start_script());
    command.standard_input = base::ProcessInput::bytes(key.text);
    for (auto name : agent_hidden_variables) command.env_remove.emplace_back(name);
    auto ran = runner.process_runner().run(command);
    if (!ran)
        return std::unexpected(
            ssh::SshError::agent("Failed to spawn WSL ssh-agent: " + ran.error().message(), ran.error()));
    if (!ran->success()) {
        return std::unexpected(
            ssh::SshError::agent("WSL ssh-agent failed: " + detail::decode_trimmed(ran->standard_error)));
    }
    auto address = parse_agent_output(ran->standard_output);
    if (!address) return std::unexpected(address.error());
    return std::make_unique<WslSshAgent>(std::move(address->socket), address->pid, runner);
}

void stop_wsl_ssh_agent(const WslRunner& runner, std::uint32_t pid, std::string_view socket) {
    // kill alone would leave the socket folder behind; the socket is removed
    // here too in case the agent is already gone. rmdir only removes an empty
    // folder, so a wrong path can cost nothing.
    std::string line = fmt::format("kill {}", pid);
    auto folder = socket_folder(socket);
    if (!folder.empty()) {
        line += fmt::format("; rm -f -- {}; rmdir -- {} 2>/dev/null", shell_quote(socket), shell_quote(folder));
    }
    auto command = runner.bash_command(std::move(line));
    command.standard_input = base::ProcessInput::inherit();
    command.standard_output = base::OutputTarget::inherit();
    command.standard_error = base::OutputTarget::inherit();
    auto ran = runner.process_runner().run(command);
    if (!ran) base::log::warn(log_target, "Failed to stop WSL ssh-agent (pid {}): {}", pid, ran.error().message());
}

std::expected<std::string, ssh::SshError> wsl_agent_socket(WslAgentSlot& slot,
                                                           const std::optional<ssh::SshIdentity>& identity,
                                                           const WslRunner& runner) {
    if (!identity) return std::unexpected(ssh::SshError::connect("SshManager has no SSH identity configured"));

    base::MutexLock lock(slot.mutex_);
    if (slot.agent_) return slot.agent_->socket();

    auto key = load_agent_key(identity->private_key_path, identity->passphrase);
    if (!key) return std::unexpected(key.error());
    auto agent = start_wsl_ssh_agent(runner, *key);
    if (!agent) return std::unexpected(agent.error());
    slot.agent_ = std::move(*agent);
    if (!slot.agent_) return std::unexpected(ssh::SshError::agent("ssh-agent unexpectedly absent after start"));
    return slot.agent_->socket();
}

std::expected<std::string, ssh::SshError> wsl_agent_socket(WslAgentSlot& slot, const ssh::SshManager& manager,
                                                           const WslRunner& runner) {
    return wsl_agent_socket(slot, manager.identity(), runner);
}

void clear_wsl_agent(WslAgentSlot& slot) {
    std::unique_ptr<WslSshAgent> released;
    {
        base::MutexLock lock(slot.mutex_);
        released = std::move(slot.agent_);
    }
    // The agent is stopped here, outside the lock.
}

}  // namespace installer_commons::remote::wsl
