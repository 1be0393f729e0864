/*
 * Turns a JSON argument into a typed value, runs the matching rule on it and hands the outcome to
 * the report helpers. An argument that does not read becomes a "schema" report and the rule is not
 * run. The certificate command can also answer null early, before reading the document or before
 * running the rule.
 */
#include "commons/engine/commands/validation_commands.h"

#include <nlohmann/json.hpp>

#include "commons/checks/cert_manager_validation.h"
#include "commons/checks/smtp_validation.h"
#include "commons/config/config.h"

namespace installer_commons::engine::commands {
namespace {

// Only a real boolean counts: the text "true" is validated like any value.
bool filled_with_mock_data(const nlohmann::json& document) {
    if (!document.is_object()) return false;
    auto flag = document.find("autoFilledWithMockData");
    return flag != document.end() && flag->is_boolean() && flag->get<bool>();
}

}  // namespace

ValidationAnswer validate_smtp_client_values(const nlohmann::json& smtp_client,
                                             const checks::SmtpProbeOptions& probe_options) {
    auto values = config::SmtpClientValues::deserialize_json(smtp_client);
    if (!values) return validation_result_json(schema_error(values.error()));
    return validation_result_json(checks::validate_smtp_client(*values, probe_options));
}

ValidationAnswer validate_cert_manager_data(const nlohmann::json& config, const checks::Http01Environment& environment,
                                            const base::Environment& program_environment) {
    // This has to come before the read: a mock document may hold sections that would not read,
    // such as "settings": 5, and must still answer null.
    if (filled_with_mock_data(config)) return {};
    auto document = config::Config::deserialize_json(config, program_environment);
    if (!document) return validation_result_json(schema_error(document.error()));
    if (!document->cert_manager) return {};
    const auto& settings = document->settings;
    const std::string domain = settings.global ? settings.global->hostname : std::string();
    // The pointers borrow from the local document, which outlives this call; null tells the rule
    // that the section is absent.
    return validation_result_json(checks::validate_cert_manager_input(
        *document->cert_manager, domain, document->infrastructure ? &*document->infrastructure : nullptr,
        settings.ssh ? &*settings.ssh : nullptr, environment));
}

}  // namespace installer_commons::engine::commands
