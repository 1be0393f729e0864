#pragma once
// Proof that a cluster about to be recorded for the run can be used: a client
// can be made, the API server answers, and the account holds every permission
// the installation needs.

#include <stop_token>
#include <string_view>

#include "commons/base/error.h"
#include "commons/engine/cluster/cluster_connection.h"

namespace installer_commons::engine::kubeconfig {

// Through the run's connection to the cluster, whose client (made here when
// no step made it before) stays for the rest of the run.
base::Status validate_cluster_access(const cluster::ClusterConnection& connection, std::stop_token stop = {});

inline constexpr std::string_view setup_log_target =
    "installer_commons::executors::tasks::kubeconfig::executors::kubeconfig_setup";

}  // namespace installer_commons::engine::kubeconfig
