/*
 * Sorts failures of an installation into kinds and renders them as text. An executor's failure
 * gets its kind from the executor's title, while a configuration error has a fixed kind. The
 * payload is one of two error types, and to_string picks the rendering by asking which one is
 * held.
 */
#include "commons/engine/error.h"

#include <utility>

namespace installer_commons::engine {
namespace {

using Kind = InstallerErrorKind;

// Titles are compared character by character, so renaming an executor without changing its row
// here turns its failures into ProductInstall.
struct TitleKind {
    std::string_view title;
    Kind kind;
};

// Titles of top-level executors, of the tasks inside the sequences and of
// tasks the present tree does not hold.
constexpr TitleKind title_kinds[] = {
    {"Provision Virtual Machines", Kind::VmProvisioning},
    {"Validate provisioned VMs", Kind::VmProvisioning},
    {"Kubernetes Cluster Provisioning", Kind::KubernetesProvisioning},
    {"Gather cluster credentials", Kind::KubernetesProvisioning},
    {"Validate node connectivity", Kind::KubernetesProvisioning},
    {"Provision Kubernetes cluster (RKE2)", Kind::KubernetesProvisioning},
    {"Pre-flight Kubernetes capability checks", Kind::KubernetesProvisioning},
    {"Kubernetes Credentials Setup", Kind::KubeconfigSetup},
    {"CertManager", Kind::CertManager},
    {"NamespaceLabelEnsurer", Kind::CertManager},
};

// Each prefix ends with a colon and a space, because to_string appends the error text directly.
std::string_view prefix(Kind kind) {
    switch (kind) {
        case Kind::MissingConfiguration: return "missing configuration: ";
        case Kind::Configuration: return "configuration error: ";
        case Kind::VmProvisioning: return "vm provisioning: ";
        case Kind::KubernetesProvisioning: return "kubernetes provisioning: ";
        case Kind::KubeconfigSetup: return "kubeconfig setup: ";
        case Kind::CertManager: return "cert-manager: ";
        case Kind::ProductInstall: return "product install: ";
        case Kind::StateStore: return "state store: ";
    }
    return "";
}

}  // namespace

InstallerError::InstallerError(InstallerErrorKind kind, base::Error error) : kind_(kind), payload_(std::move(error)) {}

InstallerError::InstallerError(config::ConfigError error) : kind_(Kind::Configuration), payload_(std::move(error)) {}

// The first matching row decides, and a title without a row counts as a product installation.
// "CertManager" gives Kind::CertManager, while "certmanager" gives Kind::ProductInstall.
InstallerError InstallerError::from_executor(std::string_view title, base::Error error) {
    for (const auto& entry : title_kinds) {
        if (entry.title == title) return InstallerError(entry.kind, std::move(error));
    }
    return InstallerError(Kind::ProductInstall, std::move(error));
}

std::string to_string(const InstallerError& error) {
    std::string text(prefix(error.kind()));
    // A base error adds only its short text, so its causes do not appear. A VmProvisioning error
    // made from "no route" with the context "Node unreachable" reads "vm provisioning: Node
    // unreachable".
    if (const auto* config_error = error.config_error()) text += config::to_debug(*config_error);
    else text += error.error()->short_text();
    return text;
}

// These names are separate from the prefixes above: CertManager is "cert_manager" here and
// "cert-manager: " there. A new kind needs a case in both switches.
std::string_view category(InstallerErrorKind kind) {
    switch (kind) {
        case Kind::MissingConfiguration: return "missing_configuration";
        case Kind::Configuration: return "configuration";
        case Kind::VmProvisioning: return "vm_provisioning";
        case Kind::KubernetesProvisioning: return "kubernetes_provisioning";
        case Kind::KubeconfigSetup: return "kubeconfig_setup";
        case Kind::CertManager: return "cert_manager";
        case Kind::ProductInstall: return "product_install";
        case Kind::StateStore: return "state_store";
    }
    return "unknown";
}

}  // namespace installer_commons::engine
