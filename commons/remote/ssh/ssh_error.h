#pragma once
// The error of every SSH operation: connecting, authenticating, running a
// remote command, loading a private key, and the WSL agent.

#include "commons/base/error.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace installer_commons::remote::ssh {

enum class SshErrorKind {
    connect,
    timeout,
    host_key_rejected,
    auth_failed,
    key_decrypt,
    key_format,
    key_not_found,
    channel,
    remote,
    agent,
};

// One kind with its payload. Only the fields of the kind are meaningful:
// `text` for every kind that carries a text (the connection label for
// host_key_rejected and auth_failed, the standard error for remote),
// `timeout` for timeout, `path` for key_not_found, `code` for remote.
struct SshError {
    SshErrorKind kind = SshErrorKind::connect;
    std::string text{};
    std::chrono::nanoseconds timeout{};
    std::filesystem::path path{};
    std::optional<std::uint32_t> code{};
    // The causes under the text, nearest first, when the text restates an
    // error of a lower layer (the OS error under a failed spawn): kept for
    // to_error, never shown by to_string.
    std::vector<std::string> causes{};

    static SshError connect(std::string message) { return {SshErrorKind::connect, std::move(message)}; }
    static SshError timed_out(std::chrono::nanoseconds limit) { return {SshErrorKind::timeout, {}, limit}; }
    static SshError host_key_rejected(std::string label) { return {SshErrorKind::host_key_rejected, std::move(label)}; }
    static SshError auth_failed(std::string label) { return {SshErrorKind::auth_failed, std::move(label)}; }
    static SshError key_decrypt(std::string message) { return {SshErrorKind::key_decrypt, std::move(message)}; }
    static SshError key_format(std::string message) { return {SshErrorKind::key_format, std::move(message)}; }
    static SshError key_not_found(std::filesystem::path path) {
        return {SshErrorKind::key_not_found, {}, {}, std::move(path)};
    }
    static SshError channel(std::string message) { return {SshErrorKind::channel, std::move(message)}; }
    static SshError remote(std::optional<std::uint32_t> code, std::string stderr_text) {
        return {SshErrorKind::remote, std::move(stderr_text), {}, {}, code};
    }
    static SshError agent(std::string message) { return {SshErrorKind::agent, std::move(message)}; }
    // A message that already holds the cause's own message inline; the
    // cause's deeper causes are kept.
    static SshError agent(std::string message, const base::Error& cause) {
        return {SshErrorKind::agent, std::move(message), {}, {}, {}, cause.causes()};
    }

    friend bool operator==(const SshError&, const SshError&) = default;
};

// The kind's name as written in debug forms ("Connect", "KeyNotFound", …).
std::string_view kind_name(SshErrorKind kind);

// The display text ("failed to connect: …", "SSH operation timed out after 10s", …).
std::string to_string(const SshError& error);

// Kind name and payload: Connect("…"), Timeout(10s), KeyNotFound("/p"),
// Remote { code: Some(1), stderr: "…" }.
std::string to_debug(const SshError& error);

// The general error whose message is the display text, over the causes the
// error keeps.
base::Error to_error(const SshError& error);

}  // namespace installer_commons::remote::ssh
