#pragma once
// "Gather cluster credentials": which machines form the cluster and how to
// reach each over SSH, stored in the run data for every later step (node
// checks, the cluster installation, the kubeconfig fetch from the first
// control-plane node).

#include <optional>
#include <vector>

#include "commons/base/error.h"
#include "commons/config/infrastructure.h"
#include "commons/config/settings.h"
#include "commons/engine/core/executor.h"
#include "commons/engine/store/run_records.h"

namespace installer_commons::engine::kubernetes_provisioning {

// One record per node, in list order; what a node leaves out comes from the
// SSH settings (user, key path) or is port 22. The key's passphrase is not
// carried over.
std::vector<store::NodeCredentials> node_credentials_from_config(
    const config::SshConfig& ssh, const std::vector<config::KubernetesProvisioningNodeConfig>& nodes);

// The created machines, each reached at its IP address on port 22 with the
// SSH settings' identity. Fails "No SSH settings found" or "No master nodes
// were provisioned".
base::Result<store::ClusterCredentials> cluster_credentials_from_vms(const std::optional<config::SshConfig>& ssh,
                                                                     const std::vector<store::ProvisionedVM>& vms);

// The node lists of a k8s_installation infrastructure. Fails "No SSH settings
// found" or "Cluster credentials from config require infrastructure.type ==
// k8s_installation".
base::Result<store::ClusterCredentials> cluster_credentials_from_config(
    const std::optional<config::SshConfig>& ssh, const std::optional<config::Infrastructure>& infrastructure);

class CreateClusterSettings final : public Executor {
public:
    std::string_view name() const override;
    std::string id() const override;
    bool is_applicable(const Context&) const override { return true; }
    // Machines recorded by VM provisioning take precedence over the
    // configured node lists. On failure the recorded credentials stay.
    base::Status execute(Context& context, std::stop_token stop) const override;
    std::vector<ToolRequirement> required_tools() const override { return {}; }
    std::uint64_t estimated_duration(const Context&) const override { return 900; }
    std::vector<StepInfo> steps(const Context& context) const override;
    bool reports_own_progress() const override { return false; }
    std::optional<std::vector<config::ConfigError>> validate(const Context& context,
                                                             std::stop_token stop) const override;
    // Infrastructure and SSH settings; never the run data.
    std::string fingerprint(const Context& context) const override;
};

}  // namespace installer_commons::engine::kubernetes_provisioning
