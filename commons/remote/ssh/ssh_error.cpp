#include "commons/remote/ssh/ssh_error.h"

#include "commons/base/debug_format.h"

#include <fmt/core.h>

namespace installer_commons::remote::ssh {

std::string_view kind_name(SshErrorKind kind) {
    switch (kind) {
        case SshErrorKind::Connect: return "Connect";
        case SshErrorKind::Timeout: return "Timeout";
        case SshErrorKind::HostKeyRejected: return "HostKeyRejected";
        case SshErrorKind::AuthFailed: return "AuthFailed";
        case SshErrorKind::KeyDecrypt: return "KeyDecrypt";
        case SshErrorKind::KeyFormat: return "KeyFormat";
        case SshErrorKind::KeyNotFound: return "KeyNotFound";
        case SshErrorKind::Channel: return "Channel";
        case SshErrorKind::Remote: return "Remote";
        case SshErrorKind::Agent: return "Agent";
    }
    return "Unknown";
}

namespace {

std::string debug_code(const std::optional<std::uint32_t>& code) {
    return base::debug_optional(code, [](std::uint32_t c) { return std::to_string(c); });
}

}  // namespace

std::string to_string(const SshError& error) {
    switch (error.kind) {
        case SshErrorKind::Connect: return "failed to connect: " + error.text;
        case SshErrorKind::Timeout: return "SSH operation timed out after " + base::debug_duration(error.timeout);
        case SshErrorKind::HostKeyRejected: return "host key rejected for " + error.text;
        case SshErrorKind::AuthFailed: return "SSH authentication failed for " + error.text;
        case SshErrorKind::KeyDecrypt: return "could not decrypt private key (wrong passphrase?): " + error.text;
        case SshErrorKind::KeyFormat: return "invalid private key format: " + error.text;
        case SshErrorKind::KeyNotFound: return "private key not found: " + error.path.string();
        case SshErrorKind::Channel: return "SSH channel error: " + error.text;
        case SshErrorKind::Remote:
            return fmt::format("remote command failed (exit {}): {}", debug_code(error.code), error.text);
        case SshErrorKind::Agent: return "ssh-agent error: " + error.text;
    }
    return error.text;
}

std::string to_debug(const SshError& error) {
    std::string name(kind_name(error.kind));
    switch (error.kind) {
        case SshErrorKind::Timeout: return name + "(" + base::debug_duration(error.timeout) + ")";
        case SshErrorKind::KeyNotFound: return name + "(" + base::debug_quote(error.path.string()) + ")";
        case SshErrorKind::Remote:
            return fmt::format("Remote {{ code: {}, stderr: {} }}", debug_code(error.code),
                               base::debug_quote(error.text));
        default: return name + "(" + base::debug_quote(error.text) + ")";
    }
}

base::Error to_error(const SshError& error) { return base::Error(to_string(error)); }

}  // namespace installer_commons::remote::ssh
