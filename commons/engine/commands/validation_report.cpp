/*
 * Converts a validation report into the JSON that a command rejects with. The conversion walks the
 * report's entries and calls itself for nested reports, so the JSON has the same depth as the
 * report. A result without a report becomes the resolved answer, and a read error is first wrapped
 * as a report so that it takes the same path.
 */
#include "commons/engine/commands/validation_report.h"

#include <variant>

namespace installer_commons::engine::commands {
namespace {

// Each alternative converts as its own type, so the integer 0 becomes 0 and not "0".
nlohmann::json param_json(const config::FieldErrorParam& param) {
    return std::visit([](const auto& value) { return nlohmann::json(value); }, param);
}

nlohmann::json issue_json(const config::FieldError& error) {
    // Starts as an object because a default JSON value would be null when there are no params.
    nlohmann::json params = nlohmann::json::object();
    for (const auto& [name, value] : error.params) params[name] = param_json(value);
    return {{"code", error.code},
            {"message", error.message ? nlohmann::json(*error.message) : nlohmann::json(nullptr)},
            {"params", std::move(params)}};
}

}  // namespace

nlohmann::json report_json(const config::FieldErrors& report) {
    // The JSON library keeps object keys in a sorted map, which gives the
    // byte order the page and the tests rely on.
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [field, entry] : report.entries()) {
        // An entry is either a nested report or a list of errors; the list is read only when there
        // is no nested report.
        if (const auto* nested = entry.nested()) {
            out[field] = report_json(*nested);
            continue;
        }
        nlohmann::json issues = nlohmann::json::array();
        for (const auto& error : *entry.errors()) issues.push_back(issue_json(error));
        out[field] = std::move(issues);
    }
    return out;
}

ValidationAnswer validation_result_json(const config::ValidationResult& result) {
    if (!result) return {};
    return std::unexpected(report_json(*result));
}

config::FieldErrors schema_error(const platform::yaml::ReadError& error) {
    config::FieldErrors report;
    report.add("schema", config::FieldError("invalid", error.text()));
    return report;
}

}  // namespace installer_commons::engine::commands
