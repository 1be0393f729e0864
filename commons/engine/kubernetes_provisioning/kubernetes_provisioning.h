#pragma once
// The "Kubernetes Cluster Provisioning" step (id k8s) as the installer builds
// it: gather the nodes' credentials, check every node over SSH, install RKE2
// with the embedded playbook.

#include <memory>

#include "commons/engine/executor.h"
#include "commons/remote/wsl/wsl_runner.h"

namespace installer_commons::engine::kubernetes_provisioning {

// `runner` is where ansible-playbook runs (WSL on Windows, the local
// programs elsewhere); its process runner must outlive the sequence.
std::unique_ptr<Executor> make_kubernetes_provisioning_sequence(
    remote::wsl::WslRunner runner = remote::wsl::WslRunner::for_this_platform());

}  // namespace installer_commons::engine::kubernetes_provisioning
