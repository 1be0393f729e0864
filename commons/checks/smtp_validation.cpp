/*
 * Judges mail server settings in two stages: the form of host, port and sender is checked locally,
 * and only a form without errors can lead on to the blocking SMTP conversation. Field errors are
 * gathered before returning, so a caller sees them together, while the probe adds at most one
 * error, filed under no single field. The one-argument overload forwards to the other with default
 * probe options.
 */
#include "commons/checks/smtp_validation.h"

#include <cstdint>
#include <string>

#include "commons/config/domain_validation.h"
#include "commons/config/email_validation.h"

namespace installer_commons::checks {

using config::FieldError;
using config::FieldErrors;
using config::is_valid_email;
using config::SmtpClientValues;
using config::validate_hostname_syntax;
using config::ValidationResult;

ValidationResult validate_smtp_client(const SmtpClientValues& values) {
    return validate_smtp_client(values, SmtpProbeOptions{});
}

ValidationResult validate_smtp_client(const SmtpClientValues& values, const SmtpProbeOptions& probe_options) {
    FieldErrors errors;
    if (!validate_hostname_syntax(values.host)) {
        errors.add("host", FieldError("Invalid hostname", "Must be a valid hostname").with_param("value", values.host));
    }
    if (values.port == 0) {
        errors.add("port", FieldError("range", "Port must be between 1 and 65535")
                               .with_param("min", std::int64_t{1})
                               .with_param("max", std::int64_t{65535})
                               .with_param("value", std::int64_t{values.port}));
    }
    if (!is_valid_email(values.from)) {
        errors.add("from", FieldError("email", "Must be a valid email address").with_param("value", values.from));
    }
    // A secret in the cluster supplies the settings then; the values here are
    // not what the platform will use, so the server is not asked.
    if (!errors.empty() || !values.existing_secret.empty()) {
        // With no errors, this point is reached only when an existing secret is named, and sound
        // fields then pass unprobed. Bad fields are reported even when a secret is named.
        if (errors.empty()) return std::nullopt;
        return errors;
    }

    SmtpProbeResult probe = probe_smtp_server(values, probe_options);
    // The error list is still empty here, so a failing outcome leaves exactly one entry. A refused
    // NOOP brings no error text, hence its fixed message.
    switch (probe.outcome) {
        case SmtpProbeOutcome::passed: return std::nullopt;
        case SmtpProbeOutcome::tls_init_failed:
            errors.add(FieldErrors::all_fields,
                       FieldError("smtp_tls_init", "Failed to configure SMTP TLS: " + probe.error_text));
            break;
        case SmtpProbeOutcome::credentials_failed:
            errors.add(FieldErrors::all_fields,
                       FieldError("smtp_credentials", "SMTP credential check failed: " + probe.error_text));
            break;
        case SmtpProbeOutcome::noop_refused:
            errors.add(FieldErrors::all_fields, FieldError("smtp_connection", "SMTP server refused the connection"));
            break;
    }
    return errors;
}

}  // namespace installer_commons::checks
