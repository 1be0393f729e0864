#pragma once
// The cluster playbook compiled into the program (provision-cluster.yaml),
// so an installation needs nothing beside the executable but Ansible.

#include <string_view>

namespace installer_commons::engine::kubernetes_provisioning {

// The name the playbook is written under and run as.
inline constexpr std::string_view provision_cluster_playbook_name = "provision-cluster";

// The text exactly as written in provision-cluster.yaml.
std::string_view embedded_playbook();

}  // namespace installer_commons::engine::kubernetes_provisioning
