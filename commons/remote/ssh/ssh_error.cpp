/*
 * Turns an SshError into text for people, into a debug form and into the general error type. Each
 * conversion switches on the kind and reads only the payload that kind carries; to_error builds on
 * to_string and adds the stored causes beneath it.
 */
#include "commons/remote/ssh/ssh_error.h"

#include "commons/base/debug_format.h"

#include <fmt/core.h>

namespace installer_commons::remote::ssh {

// The switch has no default, so a compiler can warn when a new kind is left out. The last return
// serves only a value outside the enumeration.
std::string_view kind_name(SshErrorKind kind) {
    switch (kind) {
        case SshErrorKind::connect: return "Connect";
        case SshErrorKind::timeout: return "Timeout";
        case SshErrorKind::host_key_rejected: return "HostKeyRejected";
        case SshErrorKind::auth_failed: return "AuthFailed";
        case SshErrorKind::key_decrypt: return "KeyDecrypt";
        case SshErrorKind::key_format: return "KeyFormat";
        case SshErrorKind::key_not_found: return "KeyNotFound";
        case SshErrorKind::channel: return "Channel";
        case SshErrorKind::remote: return "Remote";
        case SshErrorKind::agent: return "Agent";
    }
    return "Unknown";
}

namespace {

// Writes a present code as Some(1) and an absent one as None, in the display text as well as the
// debug form.
std::string debug_code(const std::optional<std::uint32_t>& code) {
    return base::debug_optional(code, [](std::uint32_t c) { return std::to_string(c); });
}

}  // namespace

std::string to_string(const SshError& error) {
    switch (error.kind) {
        case SshErrorKind::connect: return "failed to connect: " + error.text;
        case SshErrorKind::timeout: return "SSH operation timed out after " + base::debug_duration(error.timeout);
        case SshErrorKind::host_key_rejected: return "host key rejected for " + error.text;
        case SshErrorKind::auth_failed: return "SSH authentication failed for " + error.text;
        case SshErrorKind::key_decrypt: return "could not decrypt private key (wrong passphrase?): " + error.text;
        case SshErrorKind::key_format: return "invalid private key format: " + error.text;
        case SshErrorKind::key_not_found: return "private key not found: " + error.path.string();
        case SshErrorKind::channel: return "SSH channel error: " + error.text;
        case SshErrorKind::remote:
            return fmt::format("remote command failed (exit {}): {}", debug_code(error.code), error.text);
        case SshErrorKind::agent: return "ssh-agent error: " + error.text;
    }
    return error.text;
}

std::string to_debug(const SshError& error) {
    std::string name(kind_name(error.kind));
    switch (error.kind) {
        case SshErrorKind::timeout: return name + "(" + base::debug_duration(error.timeout) + ")";
        case SshErrorKind::key_not_found: return name + "(" + base::debug_quote(error.path.string()) + ")";
        case SshErrorKind::remote:
            // Doubled braces are fmt's escape for literal ones. This kind has two payload fields,
            // so it is written with named fields instead of in parentheses.
            return fmt::format("Remote {{ code: {}, stderr: {} }}", debug_code(error.code),
                               base::debug_quote(error.text));
        default: return name + "(" + base::debug_quote(error.text) + ")";
    }
}

// Builds the chain from the innermost cause outwards, because context() wraps what is already
// there. Causes {a, b} start as b, are wrapped in a and then in the display text, giving text, a,
// b. The early return keeps back() from being called on an empty list.
base::Error to_error(const SshError& error) {
    if (error.causes.empty()) return base::Error(to_string(error));
    base::Error chain(error.causes.back());
    // Starts one past the last cause, which is already the base of the chain.
    for (auto cause = error.causes.rbegin() + 1; cause != error.causes.rend(); ++cause) {
        chain = std::move(chain).context(*cause);
    }
    return std::move(chain).context(to_string(error));
}

}  // namespace installer_commons::remote::ssh
