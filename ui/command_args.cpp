/*
 * Turns a call's JSON payload into typed command arguments. An argument read passes
 * payload_refusal first, then looks up the key and hands the value to a reader such as
 * read_string; the first step that fails yields an ArgumentError. The readers return only a
 * reason, and the templates in the header add the key and the command's name to it.
 * reject_argument sends the finished text as the answer to the call.
 */
#include "ui/command_args.h"

#include <fmt/core.h>

#include "commons/base/read_messages.h"

namespace installer_ui_lib {
namespace {

// All three number types become one word, so 5, -5 and 5.5 are each reported as number; arrays and
// objects are called sequence and map.
std::string_view kind_of(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return "boolean";
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
        case nlohmann::json::value_t::number_float: return "number";
        case nlohmann::json::value_t::string: return "string";
        case nlohmann::json::value_t::array: return "sequence";
        case nlohmann::json::value_t::object: return "map";
        case nlohmann::json::value_t::binary: return "byte array";
        case nlohmann::json::value_t::discarded: break;
    }
    return "value";
}

}  // namespace

std::string ArgumentError::text() const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

namespace detail {

// The empty key is tested first, so it gives its own reason even when the payload is bytes.
std::optional<ArgumentError> payload_refusal(const shell::CommandCall& call, std::string_view key) {
    if (key.empty())
        return ArgumentError{
            std::string(key), call.name,
            fmt::format("command {} has an argument with no name with a non-optional value", call.name)};
    if (call.payload && call.payload->is_binary())
        return ArgumentError{std::string(key), call.name,
                             fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                         call.name, key)};
    return std::nullopt;
}

}  // namespace detail

ArgumentResult<nlohmann::json> command_arg_json(const shell::CommandCall& call, std::string_view key) {
    if (auto refused = detail::payload_refusal(call, key)) return std::unexpected(std::move(*refused));
    // A payload that is an array, a bare value or absent falls through to the same missing-key
    // reason as an object without the key.
    if (call.payload && call.payload->is_object()) {
        auto member = call.payload->find(std::string(key));
        if (member != call.payload->end()) return *member;
    }
    return std::unexpected(
        ArgumentError{std::string(key), call.name, fmt::format("command {} missing required key {}", call.name, key)});
}

std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
    return installer_commons::base::invalid_type_message(kind_of(value), expected);
}

std::expected<std::string, std::string> read_string(const nlohmann::json& value) {
    // The type is tested first because get would throw on a mismatch. Nothing is converted, so the
    // number 5 does not become text.
    if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
    return value.get<std::string>();
}

std::expected<bool, std::string> read_bool(const nlohmann::json& value) {
    if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
    return value.get<bool>();
}

ArgumentResult<std::string> command_arg_string(const shell::CommandCall& call, std::string_view key) {
    // The type is written out because it cannot be deduced from a plain function passed for an
    // ArgumentReader.
    return command_arg<std::string>(call, key, read_string);
}

ArgumentResult<bool> command_arg_bool(const shell::CommandCall& call, std::string_view key) {
    return command_arg<bool>(call, key, read_bool);
}

ArgumentResult<std::optional<bool>> command_optional_arg_bool(const shell::CommandCall& call, std::string_view key) {
    return command_optional_arg<bool>(call, key, read_bool);
}

void reject_argument(shell::CommandCall& call, const ArgumentError& error) { call.reply.reject_text(error.text()); }

}  // namespace installer_ui_lib
