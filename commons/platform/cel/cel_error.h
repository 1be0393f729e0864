#pragma once
// What can go wrong while parsing, evaluating or converting an expression.

#include <expected>
#include <string>
#include <string_view>

namespace installer_commons::platform::cel {

enum class CelErrorKind {
    syntax,                // the text is not an expression of the language
    undeclared_reference,  // an identifier or function the environment does not offer; `name` holds it
    no_matching_overload,  // an operator or function applied to values of the wrong types
    no_such_key,           // a map has no member of that key
    index_out_of_range,
    division_by_zero,
    overflow,             // integer overflow, or a value outside its type's range
    invalid_argument,     // a conversion or regular expression that cannot be done with that input
    limit_exceeded,       // nesting, evaluation cost or a value's size passed the evaluator's bound
    not_convertible,      // a value with no JSON form (or JSON with no value form)
    stopped,              // the caller asked the evaluation to stop
    time_limit_exceeded,  // the evaluation went past the caller's deadline
};

struct CelError {
    CelErrorKind kind;
    std::string message;
    // The unresolved name, for undeclared_reference, as a message may quote
    // it: a name longer than 100 bytes is cut there, with "…".
    std::string name;
    friend bool operator==(const CelError&, const CelError&) = default;
};

// A failed operation's result, for the functions that return Value or CelError.
std::unexpected<CelError> error(CelErrorKind kind, std::string message);

std::string to_string(const CelErrorKind& kind);
// The message alone: "undeclared reference to 'foo'", "no such key: 'a'".
std::string to_string(const CelError& error);

namespace detail {

// A text from the expression or the data as a message quotes it: the first
// 100 bytes at most, "…" marking a cut, control and bidirectional characters
// escaped. An expression may be 100 kB and a value megabytes of any
// character, where a message is read by a person and goes into a log.
std::string excerpt(std::string_view text);

}  // namespace detail

}  // namespace installer_commons::platform::cel
