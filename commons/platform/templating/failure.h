#pragma once
// The exception that carries a template error from deep inside the compiler
// or renderer up to the public entry points, which turn it back into a value.
// It never leaves the template engine.

#include "commons/platform/templating/template_error.h"

#include <string>
#include <utility>

namespace installer_commons::platform::templating::detail {

struct TemplateFailure {
    TemplateError error;
};

[[noreturn]] inline void raise(TemplateErrorKind kind, std::string detail, const std::string& name, std::size_t line) {
    throw TemplateFailure{TemplateError{kind, std::move(detail), name, line}};
}

}  // namespace installer_commons::platform::templating::detail
