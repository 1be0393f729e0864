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

    HelmError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    static HelmError command_failed(std::string message) { return {Kind::command_failed, std::move(message)}; }
    static HelmError not_found(std::string message) { return {Kind::not_found, std::move(message)}; }
    static HelmError parse(std::string message) { return {Kind::parse, std::move(message)}; }
    static HelmError other(std::string message) { return {Kind::other, std::move(message)}; }

    Kind kind() const { return kind_; }
    // The display form: the message alone, whatever the kind.
    const std::string& message() const { return message_; }

    friend bool operator==(const HelmError&, const HelmError&) = default;

private:
    Kind kind_;
    std::string message_;
};

// "CommandFailed", "NotFound", "Parse", "Other".
std::string_view kind_name(HelmError::Kind kind);

inline const std::string& to_string(const HelmError& error) { return error.message(); }
// CommandFailed("the message"), the message quoted and escaped.
std::string to_debug(const HelmError& error);

// The general error with the same text, for callers that add context.
inline base::Error to_error(const HelmError& error) { return base::Error(error.message()); }

template <typename T>
using HelmResult = std::expected<T, HelmError>;

}  // namespace installer_commons::engine::helm
