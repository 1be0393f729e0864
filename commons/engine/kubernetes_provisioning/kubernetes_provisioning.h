#pragma once
// The "Kubernetes Cluster Provisioning" step (id k8s) as the installer builds
// it: gather the nodes' credentials, check every node over SSH, install RKE2
// with the embedded playbook.

#include <memory>

#include "commons/engine/core/sequence.h"
#include "commons/remote/wsl/wsl_runner.h"

namespace installer_commons::engine::kubernetes_provisioning {

// "Kubernetes Cluster Provisioning" (k8s): gather credentials, check the
// nodes, install the cluster. Applies while an infrastructure is configured
// and no cluster is recorded; fingerprints the infrastructure.
class KubernetesProvisioningSequence final : public Sequence {
public:
    explicit KubernetesProvisioningSequence(Executors children);
    bool is_applicable(const Context& context) const override;
    std::string fingerprint(const Context& context) const override;
};

// `runner` is where ansible-playbook runs (WSL on Windows, the local
// programs elsewhere); its process runner must outlive the sequence.
std::unique_ptr<Executor> make_kubernetes_provisioning_sequence(
    remote::wsl::WslRunner runner = remote::wsl::WslRunner::for_this_platform());

}  // namespace installer_commons::engine::kubernetes_provisioning
