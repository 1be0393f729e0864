#include "commons/platform/templating/template_error.h"

#include <fmt/core.h>

namespace installer_commons::platform::templating {

std::string to_string(const TemplateErrorKind& kind) {
    switch (kind) {
        case TemplateErrorKind::invalid_settings: return "invalid template settings";
        case TemplateErrorKind::syntax: return "syntax error";
        case TemplateErrorKind::unknown_filter: return "unknown filter";
        case TemplateErrorKind::unknown_test: return "unknown test";
        case TemplateErrorKind::undefined_value: return "undefined value";
        case TemplateErrorKind::invalid_operation: return "invalid operation";
        case TemplateErrorKind::nesting_limit: return "nesting limit exceeded";
        case TemplateErrorKind::size_limit: return "size limit exceeded";
        case TemplateErrorKind::work_limit: return "work limit exceeded";
        case TemplateErrorKind::stopped: return "stopped";
        case TemplateErrorKind::memory_limit: return "memory limit exceeded";
        case TemplateErrorKind::process_failed: return "rendering process failed";
    }
    return "template error";
}

std::string to_string(const TemplateError& error) {
    std::string text = fmt::format("{}: {}", to_string(error.kind), error.detail);
    if (error.line > 0) {
        text += fmt::format(" (in {}, line {})", error.template_name, error.line);
    } else if (!error.template_name.empty()) {
        text += fmt::format(" (in {})", error.template_name);
    }
    return text;
}

}  // namespace installer_commons::platform::templating
