#pragma once
// Whether the chosen certificate method can work with the rest of the
// configuration: the operator's certificate and key files exist, an HTTP-01
// challenge can reach the cluster's machines, DNS-01 has its credentials.

#include "commons/checks/http01_precheck.h"
#include "commons/config/cert_manager_input.h"
#include "commons/config/infrastructure.h"
#include "commons/config/settings.h"
#include "commons/config/validation.h"

#include <optional>
#include <string_view>

namespace installer_commons::checks {

// Passes when the path names an ordinary file (links followed); else
// "cert_file_missing" with "{label} not found: {path}". Any failure to ask
// the file system counts as missing, and an empty path names no file.
std::optional<config::FieldError> check_input_file(std::string_view label, std::string_view path);

// Nothing when the input can work, else the report: "cert_path"/"key_path"
// for manual files, "http01" when HTTP-01 is impossible or unreachable,
// "credentials" for DNS-01 without any. For HTTP-01 with existing machines
// and SSH settings it runs the reachability check and blocks the calling
// thread for as long as that takes.
config::ValidationResult validate_cert_manager_input(const config::CertManagerInput& input, std::string_view domain,
                                                     const config::Infrastructure* infrastructure,
                                                     const config::SshConfig* ssh,
                                                     const Http01Environment& environment);

}  // namespace installer_commons::checks
