/*
 * Builds the cluster provisioning step from three child executors run as one sequence, and ties
 * its fingerprint and applicability to the configured infrastructure and the recorded cluster.
 */
#include "commons/engine/kubernetes_provisioning/kubernetes_provisioning.h"

#include "commons/engine/core/config_fingerprint.h"
#include "commons/engine/core/context.h"
#include "commons/engine/kubernetes_provisioning/cluster_credentials.h"
#include "commons/engine/kubernetes_provisioning/embedded_playbook.h"
#include "commons/engine/kubernetes_provisioning/run_ansible_playbooks.h"
#include "commons/engine/kubernetes_provisioning/validate_nodes.h"

namespace installer_commons::engine::kubernetes_provisioning {

KubernetesProvisioningSequence::KubernetesProvisioningSequence(Executors children)
    : Sequence("Kubernetes Cluster Provisioning", "k8s", std::move(children)) {}

// Once a cluster is recorded in the state this is false, even if the infrastructure settings have
// changed since.
bool KubernetesProvisioningSequence::is_applicable(const Context& context) const {
    return context.config.infrastructure.has_value() && !context.state.kubernetes_cluster;
}

std::string KubernetesProvisioningSequence::fingerprint(const Context& context) const {
    return kubernetes_provisioning_fingerprint(context.config.infrastructure);
}

std::unique_ptr<Executor> make_kubernetes_provisioning_sequence(remote::wsl::WslRunner runner) {
    // Order matters: the playbook step fails unless cluster credentials are already in the
    // context's state, and nodes are checked before anything is installed on them. The runner is
    // moved into the last child, so it cannot be used after that line.
    Executors children;
    children.push_back(std::make_unique<CreateClusterSettings>());
    children.push_back(std::make_unique<ValidateNodes>());
    children.push_back(std::make_unique<RunAnsiblePlaybooks>(std::string(provision_cluster_playbook_name),
                                                             embedded_playbook(), std::move(runner)));
    return std::make_unique<KubernetesProvisioningSequence>(std::move(children));
}

}  // namespace installer_commons::engine::kubernetes_provisioning
