#include "commons/engine/kubernetes_provisioning/kubernetes_provisioning.h"

#include "commons/engine/kubernetes_provisioning/cluster_credentials.h"
#include "commons/engine/kubernetes_provisioning/embedded_playbook.h"
#include "commons/engine/kubernetes_provisioning/run_ansible_playbooks.h"
#include "commons/engine/kubernetes_provisioning/validate_nodes.h"
#include "commons/engine/sequence.h"

namespace installer_commons::engine::kubernetes_provisioning {

std::unique_ptr<Executor> make_kubernetes_provisioning_sequence(remote::wsl::WslRunner runner) {
    Executors children;
    children.push_back(std::make_unique<CreateClusterSettings>());
    children.push_back(std::make_unique<ValidateNodes>());
    children.push_back(std::make_unique<RunAnsiblePlaybooks>(std::string(provision_cluster_playbook_name),
                                                             embedded_playbook(), std::move(runner)));
    return std::make_unique<KubernetesProvisioningSequence>(std::move(children));
}

}  // namespace installer_commons::engine::kubernetes_provisioning
