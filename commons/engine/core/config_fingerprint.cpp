/*
 * Feeds the configuration sections a step depends on into a FingerprintHasher and returns the
 * finished fingerprint. Each step function starts a hasher of its own, passes its optional
 * sections through hash_optional in a fixed order, and ends with finish(). The section functions
 * write straight to the hasher they are given, so the order of the calls is the order of the
 * bytes. Moving a call or changing a width gives an unchanged configuration a new fingerprint.
 */
#include "commons/engine/core/config_fingerprint.h"

#include <cstdint>
#include <type_traits>
#include <variant>

namespace installer_commons::engine {
namespace {

// Kind numbers as stored fingerprints were made with; the two widths differ
// on purpose (an 8-byte index for the infrastructure, one byte for the auth
// method).
constexpr std::uint64_t full_install_index = 0;
constexpr std::uint64_t k8s_installation_index = 1;
// Written out rather than taken from the variant's index(), so reordering the variant's
// alternatives leaves the bytes as they are.
constexpr std::uint8_t kubeconfig_file_marker = 0;
constexpr std::uint8_t service_account_token_marker = 1;
constexpr std::uint8_t client_certificate_marker = 2;

void hash_node(FingerprintHasher& hasher, const config::KubernetesProvisioningNodeConfig& node) {
    hasher.write_text(node.hostname);
    hasher.write_optional_u16(node.ssh_port);
    hasher.write_optional_text(node.ssh_user);
    hasher.write_optional_text(node.authentication);
}

// The count marks where one list ends. Without it, moving the last control-plane node to the front
// of the workers would leave the bytes unchanged. Nodes are fed in list order, unsorted.
void hash_nodes(FingerprintHasher& hasher, const std::vector<config::KubernetesProvisioningNodeConfig>& nodes) {
    hasher.write_u64(nodes.size());
    for (const auto& node : nodes) hash_node(hasher, node);
}

void hash_full_install(FingerprintHasher& hasher, const config::FullInstall& full_install) {
    const config::VMConfig& vm = full_install.vm_config;
    hasher.write_u64(vm.master_count);
    hasher.write_u64(vm.worker_count);
    hasher.write_text(vm.master_flavor);
    hasher.write_text(vm.worker_flavor);
    hasher.write_text(vm.vm_name_prefix);
    // The provider has a single kind, so no index; the password is left out.
    const config::OpenStackConfig& cloud = full_install.provider_credentials.virtuozzo;
    hasher.write_text(cloud.auth_url);
    hasher.write_text(cloud.username);
    hasher.write_text(cloud.domain_name);
    hasher.write_text(cloud.tenant_name);
    hasher.write_text(cloud.network_name);
    hasher.write_uuid(cloud.network_uuid.bytes());
    hasher.write_uuid(cloud.image_uuid.bytes());
}

template <typename T, typename Hash>
void hash_optional(FingerprintHasher& hasher, const std::optional<T>& value, Hash&& hash) {
    // The tag comes first and is written in both cases, so an absent section cannot be taken for
    // the start of the next one.
    hasher.write_presence(value.has_value());
    if (value) hash(hasher, *value);
}

}  // namespace

void hash_infrastructure(FingerprintHasher& hasher, const config::Infrastructure& infrastructure) {
    if (const auto* full_install = std::get_if<config::FullInstall>(&infrastructure)) {
        hasher.write_u64(full_install_index);
        hash_full_install(hasher, *full_install);
        return;
    }
    // Whatever is not a FullInstall must be a K8sInstallation here: std::get throws
    // std::bad_variant_access for any other kind.
    const auto& cluster = std::get<config::K8sInstallation>(infrastructure).kuberenetes_cluster;
    hasher.write_u64(k8s_installation_index);
    hash_nodes(hasher, cluster.control_plane_nodes);
    hash_nodes(hasher, cluster.worker_nodes);
}

void hash_kubernetes_cluster(FingerprintHasher& hasher, const config::KubernetesCluster& cluster) {
    hasher.write_text(cluster.name);
    hasher.write_text(cluster.server_url);
    std::visit(
        [&](const auto& method) {
            using Method = std::decay_t<decltype(method)>;
            if constexpr (std::is_same_v<Method, config::KubeconfigFile>) {
                hasher.write_u8(kubeconfig_file_marker);
                hash_path(hasher, method.path);
                hasher.write_optional_text(method.context);
            } else if constexpr (std::is_same_v<Method, config::ServiceAccountToken>) {
                hasher.write_u8(service_account_token_marker);
                hasher.write_text(method.server_url);
            } else {
                // A new auth method stops the build here until it gets a marker and fields of its
                // own, instead of being hashed as a client certificate.
                static_assert(std::is_same_v<Method, config::ClientCertificate>);
                hasher.write_u8(client_certificate_marker);
                hasher.write_text(method.server_url);
            }
        },
        cluster.auth_method);
}

void hash_ssh_config(FingerprintHasher& hasher, const config::SshConfig& ssh) {
    hasher.write_text(ssh.user);
    hash_path(hasher, ssh.public_key.path);
    hash_path(hasher, ssh.private_key.path);
    // The tag tells an empty passphrase from none.
    hasher.write_presence(ssh.private_key_password.has_value());
    if (ssh.private_key_password) hasher.write_text(ssh.private_key_password->expose());
}

std::string vm_provisioning_fingerprint(const std::optional<config::Infrastructure>& infrastructure,
                                        const std::optional<config::SshConfig>& ssh) {
    FingerprintHasher hasher;
    hash_optional(hasher, infrastructure, hash_infrastructure);
    hash_optional(hasher, ssh, hash_ssh_config);
    // finish() is called on an rvalue, so the hasher must be fed completely before this line and
    // not used after it.
    return std::move(hasher).finish();
}

std::string kubernetes_provisioning_fingerprint(const std::optional<config::Infrastructure>& infrastructure) {
    FingerprintHasher hasher;
    hash_optional(hasher, infrastructure, hash_infrastructure);
    return std::move(hasher).finish();
}

// Nothing in the bytes names the step: with both sections absent this returns the same text as
// vm_provisioning_fingerprint, so fingerprints are only comparable within one step.
std::string kubeconfig_setup_fingerprint(const std::optional<config::Infrastructure>& infrastructure,
                                         const std::optional<config::KubernetesCluster>& kube_config) {
    FingerprintHasher hasher;
    hash_optional(hasher, infrastructure, hash_infrastructure);
    hash_optional(hasher, kube_config, hash_kubernetes_cluster);
    return std::move(hasher).finish();
}

}  // namespace installer_commons::engine
