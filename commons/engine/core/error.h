#pragma once
// The error a run ends with, classified by the area the failure happened in:
// the install command's answer names the area, and telemetry counts failures
// by category.

#include <string>
#include <string_view>
#include <variant>

#include "commons/base/error.h"
#include "commons/config/config_error.h"

namespace installer_commons::engine {

// In this order.
enum class InstallerErrorKind {
    missing_configuration,
    configuration,
    vm_provisioning,
    kubernetes_provisioning,
    kubeconfig_setup,
    cert_manager,
    product_install,
    state_store,
};

class InstallerError {
public:
    // A kind with the general error it carries (configuration is built from
    // a ConfigError; given a general error it still displays it).
    InstallerError(InstallerErrorKind kind, base::Error error);
    explicit InstallerError(config::ConfigError error);

    // The kind from the failed executor's title, compared whole and case by
    // case; an unknown title is a product install failure.
    static InstallerError from_executor(std::string_view title, base::Error error);

    InstallerErrorKind kind() const { return kind_; }
    // The carried error; null for configuration.
    const base::Error* error() const { return std::get_if<base::Error>(&payload_); }
    // The carried configuration error; null for every other kind.
    const config::ConfigError* config_error() const { return std::get_if<config::ConfigError>(&payload_); }

    friend bool operator==(const InstallerError&, const InstallerError&) = default;

private:
    InstallerErrorKind kind_;
    std::variant<base::Error, config::ConfigError> payload_;
};

// The kind's display prefix over the carried error's short form (its causes
// left out), or over the debug form of a ConfigError:
// "vm provisioning: Terraform apply failed".
std::string to_string(const InstallerError& error);

// "missing_configuration", "configuration", "vm_provisioning", ...
std::string_view category(InstallerErrorKind kind);

}  // namespace installer_commons::engine
