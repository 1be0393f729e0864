#pragma once
// The exception that carries a template error from deep inside the compiler
// or renderer up to the public entry points, which turn it back into a value.
// It never leaves the template engine.

#include "commons/base/debug_format.h"
#include "commons/platform/templating/template_error.h"

#include <string>
#include <string_view>
#include <utility>

namespace installer_commons::platform::templating::detail {

struct TemplateFailure {
    TemplateError error;
};

// A text from a value or from the template, as an error or an undefined
// value's reason quotes it: cut to a few dozen bytes at a character boundary
// ("…" marking the cut) and with control characters escaped, since a value
// or a literal may hold megabytes and any character, where a message is read
// by a person.
inline std::string excerpt(std::string_view text, std::size_t max_bytes = 48) {
    return base::sanitize_for_message(text, max_bytes);
}

[[noreturn]] inline void raise(TemplateErrorKind kind, std::string detail, const std::string& name, std::size_t line) {
    throw TemplateFailure{TemplateError{kind, std::move(detail), name, line}};
}

}  // namespace installer_commons::platform::templating::detail
