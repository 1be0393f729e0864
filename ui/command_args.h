#pragma once
// How every command takes its arguments from a call's payload, and the one
// text an argument failure answers: "invalid args `{key}` for command
// `{command}`: {reason}". A command reads its arguments in order; the first
// failure answers the call and nothing else of the command runs.

#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ui/shell/command.h"

namespace installer_ui_lib {

struct ArgumentError {
    std::string key;
    std::string command;
    std::string reason;
    // "invalid args `{}` for command `{}`: {}"
    std::string text() const;
};

template <typename T>
using ArgumentResult = std::expected<T, ArgumentError>;

// Reads a JSON value into the argument's type, or says why it cannot.
template <typename T>
using ArgumentReader = std::function<std::expected<T, std::string>(const nlohmann::json& value)>;

// The argument's value as it stands, null included. Fails on an empty key, a
// bytes payload, and a payload that is no object or has no member with
// exactly this key.
ArgumentResult<nlohmann::json> command_arg_json(const shell::CommandCall& call, std::string_view key);

// The same, read into a type; a value of another shape fails with the
// reader's message.
template <typename T>
ArgumentResult<T> command_arg(const shell::CommandCall& call, std::string_view key, const ArgumentReader<T>& read) {
    auto value = command_arg_json(call, key);
    if (!value) return std::unexpected(std::move(value.error()));
    auto typed = read(*value);
    if (!typed) return std::unexpected(ArgumentError{std::string(key), call.name, std::move(typed.error())});
    return std::move(*typed);
}

ArgumentResult<std::string> command_arg_string(const shell::CommandCall& call, std::string_view key);
ArgumentResult<bool> command_arg_bool(const shell::CommandCall& call, std::string_view key);

// An optional argument: a missing member or null is not given; any other
// value is read as above. Fails like a required one on an empty key or a
// bytes payload.
template <typename T>
ArgumentResult<std::optional<T>> command_optional_arg(const shell::CommandCall& call, std::string_view key,
                                                      const ArgumentReader<T>& read);
ArgumentResult<std::optional<bool>> command_optional_arg_bool(const shell::CommandCall& call, std::string_view key);

// The readers of the common types, with the JSON reader's wording:
// "invalid type: number, expected a string".
std::expected<std::string, std::string> read_string(const nlohmann::json& value);
std::expected<bool, std::string> read_bool(const nlohmann::json& value);
// "invalid type: {what the value is}, expected {expected}"
std::string invalid_type(const nlohmann::json& value, std::string_view expected);

// Answers the call with the argument error's text.
void reject_argument(shell::CommandCall& call, const ArgumentError& error);

namespace detail {
// Empty when the payload may hold the key; otherwise the failure.
std::optional<ArgumentError> payload_refusal(const shell::CommandCall& call, std::string_view key);
}  // namespace detail

template <typename T>
ArgumentResult<std::optional<T>> command_optional_arg(const shell::CommandCall& call, std::string_view key,
                                                      const ArgumentReader<T>& read) {
    if (auto refused = detail::payload_refusal(call, key)) return std::unexpected(std::move(*refused));
    const nlohmann::json& payload = *call.payload;
    if (!payload.is_object()) return std::optional<T>();
    auto member = payload.find(std::string(key));
    if (member == payload.end() || member->is_null()) return std::optional<T>();
    auto typed = read(*member);
    if (!typed) return std::unexpected(ArgumentError{std::string(key), call.name, std::move(typed.error())});
    return std::optional<T>(std::move(*typed));
}

}  // namespace installer_ui_lib
