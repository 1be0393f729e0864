/*
 * Turns a failure into an area and the area into text. An executor's title is looked up in a table
 * to get the kind, and the kind then selects both the prefix people read and the category name
 * telemetry counts. The carried payload supplies the rest of the displayed message.
 */
#include "commons/engine/core/error.h"

#include <utility>

namespace installer_commons::engine {
namespace {

using Kind = InstallerErrorKind;

// One row of the lookup table; several titles may share a kind.
struct TitleKind {
    std::string_view title;
    Kind kind;
};

// Titles of top-level executors, of the tasks inside the sequences and of
// tasks the present tree does not hold.
constexpr TitleKind title_kinds[] = {
    {"Provision Virtual Machines", Kind::vm_provisioning},
    {"Validate provisioned VMs", Kind::vm_provisioning},
    {"Kubernetes Cluster Provisioning", Kind::kubernetes_provisioning},
    {"Gather cluster credentials", Kind::kubernetes_provisioning},
    {"Validate node connectivity", Kind::kubernetes_provisioning},
    {"Provision Kubernetes cluster (RKE2)", Kind::kubernetes_provisioning},
    {"Pre-flight Kubernetes capability checks", Kind::kubernetes_provisioning},
    {"Kubernetes Credentials Setup", Kind::kubeconfig_setup},
    {"CertManager", Kind::cert_manager},
    {"NamespaceLabelEnsurer", Kind::cert_manager},
};

// The switch has no default, so compilers that warn about unhandled enumerators can point here
// when a kind is added. The return after it covers values outside the enumeration.
std::string_view prefix(Kind kind) {
    switch (kind) {
        case Kind::missing_configuration: return "missing configuration: ";
        case Kind::configuration: return "configuration error: ";
        case Kind::vm_provisioning: return "vm provisioning: ";
        case Kind::kubernetes_provisioning: return "kubernetes provisioning: ";
        case Kind::kubeconfig_setup: return "kubeconfig setup: ";
        case Kind::cert_manager: return "cert-manager: ";
        case Kind::product_install: return "product install: ";
        case Kind::state_store: return "state store: ";
    }
    return "";
}

}  // namespace

// The kind is stored as given and not checked against the payload, so a configuration kind can
// carry a general error.
InstallerError::InstallerError(InstallerErrorKind kind, base::Error error) : kind_(kind), payload_(std::move(error)) {}

InstallerError::InstallerError(config::ConfigError error) : kind_(Kind::configuration), payload_(std::move(error)) {}

InstallerError InstallerError::from_executor(std::string_view title, base::Error error) {
    for (const auto& entry : title_kinds) {
        // The error is moved on whichever single path returns, so it is never read after the move.
        // Missing configuration, configuration and state store are not in the table and cannot
        // result from a title.
        if (entry.title == title) return InstallerError(entry.kind, std::move(error));
    }
    return InstallerError(Kind::product_install, std::move(error));
}

std::string to_string(const InstallerError& error) {
    std::string text(prefix(error.kind()));
    // The payload decides the form, not the kind: a configuration kind built from a general error
    // takes the else branch. That branch may dereference because the variant holds one of just two
    // types.
    if (const auto* config_error = error.config_error()) text += config::to_debug(*config_error);
    else text += error.error()->short_text();
    return text;
}

// These names are separate from the display prefixes: cert_manager here is "cert-manager: " there.
std::string_view category(InstallerErrorKind kind) {
    switch (kind) {
        case Kind::missing_configuration: return "missing_configuration";
        case Kind::configuration: return "configuration";
        case Kind::vm_provisioning: return "vm_provisioning";
        case Kind::kubernetes_provisioning: return "kubernetes_provisioning";
        case Kind::kubeconfig_setup: return "kubeconfig_setup";
        case Kind::cert_manager: return "cert_manager";
        case Kind::product_install: return "product_install";
        case Kind::state_store: return "state_store";
    }
    return "unknown";
}

}  // namespace installer_commons::engine
