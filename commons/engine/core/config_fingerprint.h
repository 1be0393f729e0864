#pragma once
// The bytes configuration records feed into step fingerprints. Stored
// fingerprints must keep matching, so these encodings are frozen: fields in
// declared order, fixed widths, secrets never fed.

#include <optional>
#include <string>

#include "commons/config/infrastructure.h"
#include "commons/config/settings.h"
#include "commons/engine/core/fingerprint.h"

namespace installer_commons::engine {

// Kind index as 8 bytes (full_install 0, k8s_installation 1), then the
// kind's fields. The cloud password is not fed.
void hash_infrastructure(FingerprintHasher& hasher, const config::Infrastructure& infrastructure);

// Name and server URL, then the auth method's kind as ONE byte
// (KubeconfigFile 0, ServiceAccountToken 1, ClientCertificate 2) and its
// fields: the kubeconfig path and context; otherwise only the method's server
// URL (neither the token nor the certificate and key are fed).
void hash_kubernetes_cluster(FingerprintHasher& hasher, const config::KubernetesCluster& cluster);

// User, both key paths (path rule), the key passphrase when set.
void hash_ssh_config(FingerprintHasher& hasher, const config::SshConfig& ssh);

// The inputs of the top-level steps, each optional section fed as a presence
// tag and, when present, its value.
// "vm": infrastructure, then the SSH settings.
std::string vm_provisioning_fingerprint(const std::optional<config::Infrastructure>& infrastructure,
                                        const std::optional<config::SshConfig>& ssh);
// "k8s": infrastructure.
std::string kubernetes_provisioning_fingerprint(const std::optional<config::Infrastructure>& infrastructure);
// "kubeconfig": infrastructure, then the settings' kube_config.
std::string kubeconfig_setup_fingerprint(const std::optional<config::Infrastructure>& infrastructure,
                                         const std::optional<config::KubernetesCluster>& kube_config);

}  // namespace installer_commons::engine
