#include "commons/config/config_error.h"

#include "commons/base/debug_format.h"

namespace installer_commons::config {
namespace {

using Kind = ConfigErrorKind;

ConfigError with_text(Kind kind, std::string text) {
    ConfigError error(kind);
    error.text = std::move(text);
    return error;
}

ConfigError with_bundle(Kind kind, base::Uuid id) {
    ConfigError error(kind);
    error.bundle_id = id;
    return error;
}

std::string single(Kind kind, std::string_view value) {
    return std::string(kind_name(kind)) + "(" + std::string(value) + ")";
}

}  // namespace

ConfigError ConfigError::ssh_private_key_not_found(std::string path) {
    ConfigError error(Kind::SshPrivateKeyNotFound);
    error.path = std::move(path);
    return error;
}

ConfigError ConfigError::unknown_bundle(base::Uuid id) { return with_bundle(Kind::UnknownBundle, id); }

ConfigError ConfigError::circular_bundle_dependency(base::Uuid id) {
    return with_bundle(Kind::CircularBundleDependency, id);
}

ConfigError ConfigError::cert_manager_file_missing(std::string_view field, std::string path) {
    ConfigError error(Kind::CertManagerFileMissing);
    error.field = field;
    error.path = std::move(path);
    return error;
}

ConfigError ConfigError::cert_manager_invalid_http01_email(std::string email) {
    return with_text(Kind::CertManagerInvalidHttp01Email, std::move(email));
}

ConfigError ConfigError::unknown_secret_provider(std::string provider_id) {
    return with_text(Kind::UnknownSecretProvider, std::move(provider_id));
}

ConfigError ConfigError::missed_secret_provider_config(std::string provider_id) {
    return with_text(Kind::MissedSecretProviderConfig, std::move(provider_id));
}

ConfigError ConfigError::unknown_value_provider(std::string provider_id) {
    return with_text(Kind::UnknownValueProvider, std::move(provider_id));
}

ConfigError ConfigError::missing_install_step(InstallStep step) {
    ConfigError error(Kind::MissingInstallStep);
    error.step = step;
    return error;
}

ConfigError ConfigError::invalid_provider_transform(std::string scope, std::optional<std::string> target,
                                                    std::string message) {
    ConfigError error(Kind::InvalidProviderTransform);
    error.scope = std::move(scope);
    error.target = std::move(target);
    error.text = std::move(message);
    return error;
}

std::string_view kind_name(ConfigErrorKind kind) {
    switch (kind) {
        case Kind::MissedCloudConfig: return "MissedCloudConfig";
        case Kind::MissedCloudPassword: return "MissedCloudPassword";
        case Kind::MissedVmProvisioningConfig: return "MissedVmProvisioningConfig";
        case Kind::MissedSshConfig: return "MissedSshConfig";
        case Kind::MissedSshPrivateKey: return "MissedSshPrivateKey";
        case Kind::SshPrivateKeyNotFound: return "SshPrivateKeyNotFound";
        case Kind::MissedClusterCredentials: return "MissedClusterCredentials";
        case Kind::InvalidConfiguration: return "InvalidConfiguration";
        case Kind::MissedHarborConfig: return "MissedHarborConfig";
        case Kind::UnknownBundle: return "UnknownBundle";
        case Kind::CircularBundleDependency: return "CircularBundleDependency";
        case Kind::CertManagerFileMissing: return "CertManagerFileMissing";
        case Kind::CertManagerMissedHttp01Email: return "CertManagerMissedHttp01Email";
        case Kind::CertManagerInvalidHttp01Email: return "CertManagerInvalidHttp01Email";
        case Kind::CertManagerMissedDns01Values: return "CertManagerMissedDns01Values";
        case Kind::HostnameIsRequired: return "HostnameIsRequired";
        case Kind::SmtpInvalidEmail: return "SmtpInvalidEmail";
        case Kind::PathDoesNotExist: return "PathDoesNotExist";
        case Kind::UnknownSecretProvider: return "UnknownSecretProvider";
        case Kind::MissedSecretProviderConfig: return "MissedSecretProviderConfig";
        case Kind::UnknownValueProvider: return "UnknownValueProvider";
        case Kind::MissingInstallStep: return "MissingInstallStep";
        case Kind::InvalidProviderTransform: return "InvalidProviderTransform";
    }
    return "Unknown";
}

std::string to_debug(const ConfigError& error) {
    switch (error.kind) {
        case Kind::SshPrivateKeyNotFound: return single(error.kind, base::debug_quote(error.path));
        case Kind::UnknownBundle:
        case Kind::CircularBundleDependency: return single(error.kind, error.bundle_id.to_string());
        case Kind::CertManagerFileMissing:
            return std::string(kind_name(error.kind)) + " { field: " + base::debug_quote(error.field) +
                   ", path: " + base::debug_quote(error.path) + " }";
        case Kind::CertManagerInvalidHttp01Email:
        case Kind::UnknownSecretProvider:
        case Kind::MissedSecretProviderConfig:
        case Kind::UnknownValueProvider: return single(error.kind, base::debug_quote(error.text));
        case Kind::MissingInstallStep: return single(error.kind, to_debug(error.step));
        case Kind::InvalidProviderTransform:
            return std::string(kind_name(error.kind)) + " { scope: " + base::debug_quote(error.scope) +
                   ", target: " + base::debug_optional(error.target) + ", message: " + base::debug_quote(error.text) +
                   " }";
        default: return std::string(kind_name(error.kind));
    }
}

std::string to_string(const ConfigError& error) { return to_debug(error); }

std::vector<ConfigError> validation_errors_to_config_errors(FieldErrors errors) {
    std::vector<ConfigError> result;
    for (const auto& [field, list] : errors.field_errors()) {
        if (field == "email" || field == "from") result.emplace_back(Kind::SmtpInvalidEmail);
        else if (field == "hostname") result.emplace_back(Kind::HostnameIsRequired);
        else result.emplace_back(Kind::InvalidConfiguration);
    }
    if (result.empty()) result.emplace_back(Kind::InvalidConfiguration);
    return result;
}

}  // namespace installer_commons::config
