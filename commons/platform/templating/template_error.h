#pragma once
// What can go wrong while compiling or rendering a template, located by the
// template's name and the line the fault was found on.

#include <cstddef>
#include <string>

namespace installer_commons::platform::templating {

enum class TemplateErrorKind {
    invalid_settings,  // the delimiters cannot work together
    syntax,            // the text is not a template of this language (unknown blocks included)
    unknown_filter,
    unknown_test,
    undefined_value,    // an undefined value was printed, iterated, tested or computed with
    invalid_operation,  // a value of the wrong kind for an operator, filter or call
    nesting_limit,      // blocks or expressions nested deeper than the engine allows
    size_limit,         // a range or the output grew past the engine's bound
    work_limit,         // rendering took more steps than the engine's budget, or more than its time limit
    stopped,            // the caller asked the rendering to stop
    // Only from a rendering in a process of its own (separate_rendering.h):
    memory_limit,    // the rendering's process went past its memory cap
    process_failed,  // the rendering's process ended without an answer (a signal) or could not run
};

struct TemplateError {
    TemplateErrorKind kind;
    std::string detail;
    std::string template_name;
    std::size_t line = 0;  // 1-based; 0 when the fault has no place in the text
    friend bool operator==(const TemplateError&, const TemplateError&) = default;
};

std::string to_string(const TemplateErrorKind& kind);
// "{kind}: {detail} (in {template name}, line {line})", e.g.
// "undefined value: 'values.global' is none, so it has no attribute 'hostname' (in <string>, line 7)".
std::string to_string(const TemplateError& error);

}  // namespace installer_commons::platform::templating
