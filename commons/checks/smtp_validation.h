#pragma once
// The check of the platform's mail server settings: the form of the host,
// port and sender, then, when those are sound and no existing secret supplies
// the settings, one live SMTP conversation with the server.

#include "commons/checks/smtp_probe.h"
#include "commons/config/platform_core.h"
#include "commons/config/validation.h"

namespace installer_commons::checks {

// Nothing when everything passes. Else the report: "Invalid hostname" under
// "host", "range" under "port", "email" under "from" (all collected), or one
// probe error under "__all__": "smtp_tls_init", "smtp_credentials" or
// "smtp_connection". Blocks the calling thread for the whole probe.
config::ValidationResult validate_smtp_client(const config::SmtpClientValues& values);
// The same with the probe's limits and test seams.
config::ValidationResult validate_smtp_client(const config::SmtpClientValues& values,
                                              const SmtpProbeOptions& probe_options);

}  // namespace installer_commons::checks
