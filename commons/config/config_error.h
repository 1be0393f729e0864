#pragma once
// Configuration problems an executor's validation reports, and the turning of
// an input check's field report into them. A ConfigError has no display text
// of its own: wherever it is shown, its debug form is.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commons/base/uuid.h"
#include "commons/config/install_step.h"
#include "commons/config/validation.h"

namespace installer_commons::config {

// In this order; the order is part of the vocabulary.
enum class ConfigErrorKind {
    missed_cloud_config,
    missed_cloud_password,
    missed_vm_provisioning_config,
    missed_ssh_config,
    missed_ssh_private_key,
    ssh_private_key_not_found,
    missed_cluster_credentials,
    invalid_configuration,
    missed_harbor_config,
    unknown_bundle,
    circular_bundle_dependency,
    cert_manager_file_missing,
    cert_manager_missed_http01_email,
    cert_manager_invalid_http01_email,
    cert_manager_missed_dns01_values,
    hostname_is_required,
    smtp_invalid_email,
    path_does_not_exist,
    unknown_secret_provider,
    missed_secret_provider_config,
    unknown_value_provider,
    missing_install_step,
    invalid_provider_transform,
};

// One kind with its payload; only the fields of the kind are meaningful:
// `path` for ssh_private_key_not_found and cert_manager_file_missing, `field`
// for cert_manager_file_missing, `bundle_id` for unknown_bundle and
// circular_bundle_dependency, `text` for cert_manager_invalid_http01_email and
// the provider id of the three provider kinds, `step` for
// missing_install_step, `scope`, `target` and `text` (the message) for
// invalid_provider_transform.
struct ConfigError {
    ConfigErrorKind kind = ConfigErrorKind::invalid_configuration;
    std::string path;
    std::string_view field;
    base::Uuid bundle_id;
    std::string text;
    InstallStep step{};
    std::string scope;
    std::optional<std::string> target;

    ConfigError() = default;
    // The kinds without a payload.
    explicit ConfigError(ConfigErrorKind kind_) : kind(kind_) {}

    static ConfigError ssh_private_key_not_found(std::string path);
    static ConfigError unknown_bundle(base::Uuid id);
    static ConfigError circular_bundle_dependency(base::Uuid id);
    // `field` names the input ("cert_path", "key_path"): a static text.
    static ConfigError cert_manager_file_missing(std::string_view field, std::string path);
    static ConfigError cert_manager_invalid_http01_email(std::string email);
    static ConfigError unknown_secret_provider(std::string provider_id);
    static ConfigError missed_secret_provider_config(std::string provider_id);
    static ConfigError unknown_value_provider(std::string provider_id);
    static ConfigError missing_install_step(InstallStep step);
    static ConfigError invalid_provider_transform(std::string scope, std::optional<std::string> target,
                                                  std::string message);

    friend bool operator==(const ConfigError&, const ConfigError&) = default;
};

// "MissedHarborConfig", "SshPrivateKeyNotFound", ...
std::string_view kind_name(ConfigErrorKind kind);

// The kind name, then the payload: a single value in parentheses, named
// values as " { name: value, ... }". Texts and paths quoted with escapes,
// UUIDs bare, an install step by its kind name, an absent optional as None:
//   SshPrivateKeyNotFound("C:\\keys\\id")
//   CertManagerFileMissing { field: "cert_path", path: "/etc/tls.crt" }
//   MissingInstallStep(Kubeconfig)
std::string to_debug(const ConfigError& error);
// The debug form, the only text a ConfigError has.
std::string to_string(const ConfigError& error);

// One ConfigError per field that holds a list of errors, chosen by the field
// name alone: "email" and "from" smtp_invalid_email, "hostname"
// hostname_is_required, any other invalid_configuration. Nested entries are
// not examined; a report holding only nested entries gives one
// invalid_configuration.
std::vector<ConfigError> validation_errors_to_config_errors(FieldErrors errors);

}  // namespace installer_commons::config
