#pragma once
// Proof that a cluster about to be recorded for the run can be used: a client
// can be made, the API server answers, and the account holds every permission
// the installation needs.

#include <stop_token>
#include <string_view>

#include "commons/base/error.h"
#include "commons/config/settings.h"

namespace installer_commons::engine::kubeconfig {

base::Status validate_cluster_access(const config::KubernetesCluster& cluster, std::stop_token stop = {});

inline constexpr std::string_view setup_log_target =
    "installer_commons::executors::tasks::kubeconfig::executors::kubeconfig_setup";

}  // namespace installer_commons::engine::kubeconfig
