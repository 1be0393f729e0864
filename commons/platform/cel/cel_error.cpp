/*
 * Gives the error kinds their fixed names, and builds the errors and the shortened quotations that
 * the evaluator puts into its messages.
 */
#include "commons/platform/cel/cel_error.h"

#include "commons/base/debug_format.h"

namespace installer_commons::platform::cel {

std::string to_string(const CelErrorKind& kind) {
    switch (kind) {
        case CelErrorKind::syntax: return "syntax error";
        case CelErrorKind::undeclared_reference: return "undeclared reference";
        case CelErrorKind::no_matching_overload: return "no matching overload";
        case CelErrorKind::no_such_key: return "no such key";
        case CelErrorKind::index_out_of_range: return "index out of range";
        case CelErrorKind::division_by_zero: return "division by zero";
        case CelErrorKind::overflow: return "overflow";
        case CelErrorKind::invalid_argument: return "invalid argument";
        case CelErrorKind::limit_exceeded: return "limit exceeded";
        case CelErrorKind::not_convertible: return "not convertible";
        case CelErrorKind::stopped: return "stopped";
        case CelErrorKind::time_limit_exceeded: return "time limit exceeded";
    }
    // Reached only by a value outside the enum. The switch has no default label, so a compiler can
    // warn when a new kind is left without a case.
    return "unknown error";
}

std::string to_string(const CelError& error) { return error.message; }

std::unexpected<CelError> error(CelErrorKind kind, std::string message) {
    // The name stays empty here, so the evaluator builds an undeclared reference, which has to
    // carry one, by itself.
    return std::unexpected(CelError{kind, std::move(message), {}});
}

std::string detail::excerpt(std::string_view text) { return base::sanitize_for_message(text, 100); }

}  // namespace installer_commons::platform::cel
