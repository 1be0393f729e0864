#pragma once
// The validation commands whose argument is a document rather than one text:
// the SMTP settings and the configuration's certificate section. Each reads
// its argument with the configuration's JSON reader (a value that does not
// read answers the "schema" report) and runs the rule on what it read.

#include <nlohmann/json_fwd.hpp>

#include "commons/base/environment.h"
#include "commons/checks/http01_precheck.h"
#include "commons/checks/smtp_probe.h"
#include "commons/engine/commands/validation_report.h"

namespace installer_commons::engine::commands {

// The SMTP settings' form, then the live check with the server (blocking the
// calling thread for the whole conversation) unless an existing secret
// supplies them. The caller handles the mock-data flag, which is an argument
// of its own.
ValidationAnswer validate_smtp_client_values(const nlohmann::json& smtp_client,
                                             const checks::SmtpProbeOptions& probe_options = {});

// Whether the document's certificate method can work: null at once when the
// document's top-level "autoFilledWithMockData" is the boolean true (whatever
// else it holds) or when it has no cert_manager section. An HTTP-01 method on
// existing machines with SSH settings runs the reachability check, blocking
// the calling thread until it ends. The document is read over the program's
// environment record.
ValidationAnswer validate_cert_manager_data(const nlohmann::json& config, const checks::Http01Environment& environment,
                                            const base::Environment& program_environment);

}  // namespace installer_commons::engine::commands
