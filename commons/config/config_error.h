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
    MissedCloudConfig,
    MissedCloudPassword,
    MissedVmProvisioningConfig,
    MissedSshConfig,
    MissedSshPrivateKey,
    SshPrivateKeyNotFound,
    MissedClusterCredentials,
    InvalidConfiguration,
    MissedHarborConfig,
    UnknownBundle,
    CircularBundleDependency,
    CertManagerFileMissing,
    CertManagerMissedHttp01Email,
    CertManagerInvalidHttp01Email,
    CertManagerMissedDns01Values,
    HostnameIsRequired,
    SmtpInvalidEmail,
    PathDoesNotExist,
    UnknownSecretProvider,
    MissedSecretProviderConfig,
    UnknownValueProvider,
    MissingInstallStep,
    InvalidProviderTransform,
};

// One kind with its payload; only the fields of the kind are meaningful:
// `path` for SshPrivateKeyNotFound and CertManagerFileMissing, `field` for
// CertManagerFileMissing, `bundle_id` for UnknownBundle and
// CircularBundleDependency, `text` for CertManagerInvalidHttp01Email and the
// provider id of the three provider kinds, `step` for MissingInstallStep,
// `scope`, `target` and `text` (the message) for InvalidProviderTransform.
struct ConfigError {
    ConfigErrorKind kind = ConfigErrorKind::InvalidConfiguration;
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
// name alone: "email" and "from" SmtpInvalidEmail, "hostname"
// HostnameIsRequired, any other InvalidConfiguration. Nested entries are not
// examined; a report holding only nested entries gives one
// InvalidConfiguration.
std::vector<ConfigError> validation_errors_to_config_errors(FieldErrors errors);

}  // namespace installer_commons::config
