#pragma once
// The error of every helm client operation: which way helm failed us, and the
// message the operator reads.

#include <expected>
#include <string>
#include <string_view>

#include "commons/base/error.h"

namespace installer_commons::engine::helm {

class HelmError {
public:
    enum class Kind {
        // A run did not start or ended badly, or an operation wraps such a failure.
        command_failed,
        // helm is not on the executable search path.
        not_found,
        // Output that should be JSON is not, or values could not be written as JSON.
        parse,
        // Anything else: a kubeconfig that does not resolve, a temporary file,
        // a chart reference that cannot be formed.
        other,
    };

    HelmError(Kind kind, std::string message) : kind_(kind), error_(std::move(message)) {}
    // The general error whole: its message is this error's, its causes stay.
    HelmError(Kind kind, base::Error error) : kind_(kind), error_(std::move(error)) {}
    static HelmError command_failed(std::string message) { return {Kind::command_failed, std::move(message)}; }
    // A message that already holds the cause's own message inline (the text
    // the operator reads); the cause's deeper causes are kept under it.
    static HelmError command_failed(std::string message, const base::Error& cause) {
        return {Kind::command_failed, cause.restated(std::move(message))};
    }
    static HelmError not_found(std::string message) { return {Kind::not_found, std::move(message)}; }
    static HelmError parse(std::string message) { return {Kind::parse, std::move(message)}; }
    static HelmError other(std::string message) { return {Kind::other, std::move(message)}; }
    static HelmError other(base::Error error) { return {Kind::other, std::move(error)}; }

    Kind kind() const { return kind_; }
    // The display form: the message alone, whatever the kind.
    const std::string& message() const { return error_.message(); }
    // The message over the causes it was given.
    const base::Error& chain() const { return error_; }

    friend bool operator==(const HelmError&, const HelmError&) = default;

private:
    Kind kind_;
    base::Error error_;
};

// "CommandFailed", "NotFound", "Parse", "Other".
std::string_view kind_name(HelmError::Kind kind);

inline const std::string& to_string(const HelmError& error) { return error.message(); }
// CommandFailed("the message"), the message quoted and escaped.
std::string to_debug(const HelmError& error);

// The general error with the same message and causes, for callers that add
// context.
inline base::Error to_error(const HelmError& error) { return error.chain(); }

template <typename T>
using HelmResult = std::expected<T, HelmError>;

}  // namespace installer_commons::engine::helm
