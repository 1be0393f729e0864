/*
 * Builds configuration errors, turns them into text, and translates an input check's field report
 * into them. Each factory sets the kind and the payload members belonging to it and leaves the
 * others at their defaults, so the memberwise equality also holds between two errors built the
 * same way. to_debug picks the members to print by kind, so a factory and its case there must
 * agree on which member holds what. kind_name gives the leading word of every printed form, and no
 * state is kept between calls.
 */
#include "commons/config/config_error.h"

#include "commons/base/debug_format.h"

namespace installer_commons::config {
namespace {

using Kind = ConfigErrorKind;

// For kinds whose whole payload is one text. What the text means depends on the kind: an email
// address for one, a provider id for others.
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

// Inserts the value exactly as given, so callers quote texts and paths beforehand and pass UUIDs
// and step names bare. The kind missing_install_step with the value Vm gives
// MissingInstallStep(Vm).
std::string single(Kind kind, std::string_view value) {
    return std::string(kind_name(kind)) + "(" + std::string(value) + ")";
}

}  // namespace

ConfigError ConfigError::ssh_private_key_not_found(std::string path) {
    ConfigError error(Kind::ssh_private_key_not_found);
    error.path = std::move(path);
    return error;
}

ConfigError ConfigError::unknown_bundle(base::Uuid id) { return with_bundle(Kind::unknown_bundle, id); }

ConfigError ConfigError::circular_bundle_dependency(base::Uuid id) {
    return with_bundle(Kind::circular_bundle_dependency, id);
}

ConfigError ConfigError::cert_manager_file_missing(std::string_view field, std::string path) {
    ConfigError error(Kind::cert_manager_file_missing);
    // Stored as a view, not a copy: the characters must outlive this error and every copy of it,
    // which a string literal does. The path is owned.
    error.field = field;
    error.path = std::move(path);
    return error;
}

ConfigError ConfigError::cert_manager_invalid_http01_email(std::string email) {
    return with_text(Kind::cert_manager_invalid_http01_email, std::move(email));
}

ConfigError ConfigError::unknown_secret_provider(std::string provider_id) {
    return with_text(Kind::unknown_secret_provider, std::move(provider_id));
}

ConfigError ConfigError::missed_secret_provider_config(std::string provider_id) {
    return with_text(Kind::missed_secret_provider_config, std::move(provider_id));
}

ConfigError ConfigError::unknown_value_provider(std::string provider_id) {
    return with_text(Kind::unknown_value_provider, std::move(provider_id));
}

ConfigError ConfigError::missing_install_step(InstallStep step) {
    ConfigError error(Kind::missing_install_step);
    error.step = step;
    return error;
}

ConfigError ConfigError::invalid_provider_transform(std::string scope, std::optional<std::string> target,
                                                    std::string message) {
    ConfigError error(Kind::invalid_provider_transform);
    error.scope = std::move(scope);
    error.target = std::move(target);
    // The message shares the `text` member with the provider ids and the email; to_debug prints it
    // under the name `message` for this kind.
    error.text = std::move(message);
    return error;
}

// Each enumerator has its own case and there is no default, so compilers that check switches over
// enums can point out a new kind that lacks a name. The returned views refer to string literals
// and stay valid for the whole run.
std::string_view kind_name(ConfigErrorKind kind) {
    switch (kind) {
        case Kind::missed_cloud_config: return "MissedCloudConfig";
        case Kind::missed_cloud_password: return "MissedCloudPassword";
        case Kind::missed_vm_provisioning_config: return "MissedVmProvisioningConfig";
        case Kind::missed_ssh_config: return "MissedSshConfig";
        case Kind::missed_ssh_private_key: return "MissedSshPrivateKey";
        case Kind::ssh_private_key_not_found: return "SshPrivateKeyNotFound";
        case Kind::missed_cluster_credentials: return "MissedClusterCredentials";
        case Kind::invalid_configuration: return "InvalidConfiguration";
        case Kind::missed_harbor_config: return "MissedHarborConfig";
        case Kind::unknown_bundle: return "UnknownBundle";
        case Kind::circular_bundle_dependency: return "CircularBundleDependency";
        case Kind::cert_manager_file_missing: return "CertManagerFileMissing";
        case Kind::cert_manager_missed_http01_email: return "CertManagerMissedHttp01Email";
        case Kind::cert_manager_invalid_http01_email: return "CertManagerInvalidHttp01Email";
        case Kind::cert_manager_missed_dns01_values: return "CertManagerMissedDns01Values";
        case Kind::hostname_is_required: return "HostnameIsRequired";
        case Kind::smtp_invalid_email: return "SmtpInvalidEmail";
        case Kind::path_does_not_exist: return "PathDoesNotExist";
        case Kind::unknown_secret_provider: return "UnknownSecretProvider";
        case Kind::missed_secret_provider_config: return "MissedSecretProviderConfig";
        case Kind::unknown_value_provider: return "UnknownValueProvider";
        case Kind::missing_install_step: return "MissingInstallStep";
        case Kind::invalid_provider_transform: return "InvalidProviderTransform";
    }
    // Reached only by a value that matches no enumerator, such as one made by a cast.
    return "Unknown";
}

std::string to_debug(const ConfigError& error) {
    switch (error.kind) {
        case Kind::ssh_private_key_not_found: return single(error.kind, base::debug_quote(error.path));
        case Kind::unknown_bundle:
        case Kind::circular_bundle_dependency: return single(error.kind, error.bundle_id.to_string());
        case Kind::cert_manager_file_missing:
            return std::string(kind_name(error.kind)) + " { field: " + base::debug_quote(error.field) +
                   ", path: " + base::debug_quote(error.path) + " }";
        case Kind::cert_manager_invalid_http01_email:
        case Kind::unknown_secret_provider:
        case Kind::missed_secret_provider_config:
        case Kind::unknown_value_provider: return single(error.kind, base::debug_quote(error.text));
        case Kind::missing_install_step: return single(error.kind, to_debug(error.step));
        case Kind::invalid_provider_transform:
            return std::string(kind_name(error.kind)) + " { scope: " + base::debug_quote(error.scope) +
                   ", target: " + base::debug_optional(error.target) + ", message: " + base::debug_quote(error.text) +
                   " }";
        // The kinds without a payload print as their bare name. A new kind with a payload needs
        // its own case above; otherwise it lands here and its payload is dropped from the text
        // without any warning.
        default: return std::string(kind_name(error.kind));
    }
}

std::string to_string(const ConfigError& error) { return to_debug(error); }

// Walks the fields, not the single errors, so two errors on "hostname" give one
// hostname_is_required. The result follows the order in which field_errors() yields the fields,
// and kinds may repeat: "email" and "from" together give smtp_invalid_email twice.
std::vector<ConfigError> validation_errors_to_config_errors(FieldErrors errors) {
    std::vector<ConfigError> result;
    for (const auto& [field, list] : errors.field_errors()) {
        if (field == "email" || field == "from") result.emplace_back(Kind::smtp_invalid_email);
        else if (field == "hostname") result.emplace_back(Kind::hostname_is_required);
        else result.emplace_back(Kind::invalid_configuration);
    }
    // Keeps the result from ever being empty. This applies to a report with no entries at all as
    // well, so call this only after a check has failed.
    if (result.empty()) result.emplace_back(Kind::invalid_configuration);
    return result;
}

}  // namespace installer_commons::config
