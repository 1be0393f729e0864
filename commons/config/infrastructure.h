#pragma once
// The infrastructure section: virtual machines to create on a Virtuozzo
// (OpenStack) cloud, or machines that already exist. The kind is chosen by the
// `type` key beside the kind's own keys.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "commons/base/secret_text.h"
#include "commons/base/uuid.h"
#include "commons/platform/yaml/record_reader.h"
#include "commons/platform/yaml/yaml_value.h"

namespace installer_commons::config {

// The machines to create. Each key missing from the document takes its
// default.
struct VMConfig {
    std::uint64_t master_count = 3;
    std::uint64_t worker_count = 2;
    std::string master_flavor = "va-2-8";
    std::string worker_flavor = "va-8-16";
    std::string vm_name_prefix = "k8s";
    friend bool operator==(const VMConfig&, const VMConfig&) = default;
};

// The cloud account and placement. The password is never a key of the
// document: it is taken from VIRTUOZZO_PASSWORD whenever the record is read.
struct OpenStackConfig {
    std::string auth_url;
    std::string username;
    base::SecretText password;
    std::string domain_name;
    std::string tenant_name;
    std::string network_name;
    base::Uuid network_uuid;
    base::Uuid image_uuid;
    friend bool operator==(const OpenStackConfig&, const OpenStackConfig&) = default;
};

// The cloud hosting the machines, chosen by the `provider` key: "virtuozzo"
// (written so), also accepted as "openstack".
struct Provider {
    OpenStackConfig virtuozzo;
    friend bool operator==(const Provider&, const Provider&) = default;
};

// One existing machine. Absent values stay absent here; the consumers put in
// port 22 and the SSH settings' user and key.
struct KubernetesProvisioningNodeConfig {
    std::string hostname;
    std::optional<std::uint16_t> ssh_port;
    std::optional<std::string> ssh_user;
    std::optional<std::string> authentication;  // private key path for this machine
    friend bool operator==(const KubernetesProvisioningNodeConfig&, const KubernetesProvisioningNodeConfig&) = default;
};

struct KubernetesClusterConfig {
    std::vector<KubernetesProvisioningNodeConfig> control_plane_nodes;
    std::vector<KubernetesProvisioningNodeConfig> worker_nodes;
    friend bool operator==(const KubernetesClusterConfig&, const KubernetesClusterConfig&) = default;
};

// `type: full_install`
struct FullInstall {
    VMConfig vm_config;
    Provider provider_credentials;
    friend bool operator==(const FullInstall&, const FullInstall&) = default;
};

// `type: k8s_installation`. The key is spelt `kuberenetes_cluster` in the
// document.
struct K8sInstallation {
    KubernetesClusterConfig kuberenetes_cluster;
    friend bool operator==(const K8sInstallation&, const K8sInstallation&) = default;
};

using Infrastructure = std::variant<FullInstall, K8sInstallation>;

// Reading and writing (the section's values are strictly typed: see ReadForm).
platform::yaml::ReadResult<Infrastructure> read_infrastructure(const platform::yaml::Node& node,
                                                               const platform::yaml::ReadForm& form);
platform::yaml::ReadResult<VMConfig> read_vm_config(const platform::yaml::Node& node,
                                                    const platform::yaml::ReadForm& form);
platform::yaml::YamlValue write_infrastructure(const Infrastructure& infrastructure);
platform::yaml::YamlValue write_vm_config(const VMConfig& vm_config);

// Debug forms; the password shows as the SecretText marker.
std::string to_debug(const VMConfig& vm_config);
std::string to_debug(const OpenStackConfig& openstack);

}  // namespace installer_commons::config
