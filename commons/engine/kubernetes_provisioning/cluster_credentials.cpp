/*
 * Builds the SSH access records of the cluster's machines from one of two sources, the machines
 * recorded in the run data or the node lists in the configuration, and stores them in the run
 * data. Two converters, one per source, return either a complete set of credentials or an error.
 * The step picks the source, runs the converter and assigns the result only on success. Its
 * validation and fingerprint look at the configuration alone, so they do not depend on machines
 * having been created.
 */
#include "commons/engine/kubernetes_provisioning/cluster_credentials.h"

#include <utility>
#include <variant>

#include "commons/base/log.h"
#include "commons/base/snake_case.h"
#include "commons/config/ssh_key_validation.h"
#include "commons/engine/core/config_fingerprint.h"
#include "commons/engine/core/context.h"

namespace installer_commons::engine::kubernetes_provisioning {
namespace {

constexpr std::string_view credentials_log_target =
    "installer_commons::executors::tasks::kubernetes_provisioning::create_cluster_settings";
constexpr std::string_view credentials_executor_name = "Gather cluster credentials";
constexpr std::uint16_t default_ssh_port = 22;

// A machine record supplies only the address; user and key path are the same for all machines, and
// the port is fixed.
store::NodeCredentials node_from_vm(const config::SshConfig& ssh, const store::ProvisionedVM& vm) {
    return {.hostname = vm.ip_address,
            .ssh_port = default_ssh_port,
            .ssh_user = ssh.user,
            .authentication = store::PrivateKey{ssh.private_key.path}};
}

}  // namespace

std::vector<store::NodeCredentials> node_credentials_from_config(
    const config::SshConfig& ssh, const std::vector<config::KubernetesProvisioningNodeConfig>& nodes) {
    std::vector<store::NodeCredentials> credentials;
    credentials.reserve(nodes.size());
    for (const auto& node : nodes) {
        // Only an absent value falls back: a node without port or user gets 22 and ssh.user, while
        // a value that is set is kept as it is, even an empty string.
        credentials.push_back(
            {.hostname = node.hostname,
             .ssh_port = node.ssh_port.value_or(default_ssh_port),
             .ssh_user = node.ssh_user.value_or(ssh.user),
             .authentication = store::PrivateKey{node.authentication.value_or(ssh.private_key.path)}});
    }
    return credentials;
}

// The SSH settings are checked first, so their absence is what gets reported even when the machine
// list is empty too. Input order is kept within each of the two lists.
base::Result<store::ClusterCredentials> cluster_credentials_from_vms(const std::optional<config::SshConfig>& ssh,
                                                                     const std::vector<store::ProvisionedVM>& vms) {
    if (!ssh) return base::fail("No SSH settings found");
    if (vms.empty()) return base::fail("No master nodes were provisioned");
    store::ClusterCredentials credentials;
    for (const auto& vm : vms) {
        if (vm.role == store::VMRole::master) {
            credentials.control_plane_nodes.push_back(node_from_vm(*ssh, vm));
            // Any role other than master lands in the worker list.
            base::log::info(credentials_log_target, "  - Master: {} ({})", vm.name, vm.ip_address);
        } else {
            credentials.worker_nodes.push_back(node_from_vm(*ssh, vm));
            base::log::info(credentials_log_target, "  - Worker: {} ({})", vm.name, vm.ip_address);
        }
    }
    // Catches a list that has machines but only workers; the check at the top sees only an empty
    // one.
    if (credentials.control_plane_nodes.empty()) return base::fail("No master nodes were provisioned");
    base::log::info(credentials_log_target, "✓ Cluster credentials prepared from provisioned VMs");
    return credentials;
}

base::Result<store::ClusterCredentials> cluster_credentials_from_config(
    const std::optional<config::SshConfig>& ssh, const std::optional<config::Infrastructure>& infrastructure) {
    if (!ssh) return base::fail("No SSH settings found");
    // The optional is tested before it is dereferenced, and get_if yields null for any other kind
    // of infrastructure, so both cases end in the one error below.
    const auto* k8s = infrastructure ? std::get_if<config::K8sInstallation>(&*infrastructure) : nullptr;
    if (!k8s) return base::fail("Cluster credentials from config require infrastructure.type == k8s_installation");
    const auto& cluster = k8s->kuberenetes_cluster;
    // Empty node lists pass here and give empty credentials; unlike the conversion from machines,
    // this one does not ask for a control-plane node.
    return store::ClusterCredentials{node_credentials_from_config(*ssh, cluster.control_plane_nodes),
                                     node_credentials_from_config(*ssh, cluster.worker_nodes)};
}

std::string_view CreateClusterSettings::name() const { return credentials_executor_name; }

// Derived from the display name, so rewording that name changes the id as well.
std::string CreateClusterSettings::id() const { return base::snake_case(credentials_executor_name); }

base::Status CreateClusterSettings::execute(Context& context, std::stop_token) const {
    base::log::info(credentials_log_target, "Gathering cluster credentials from operator...");
    const auto& ssh = context.config.settings.ssh;
    // What decides is whether a machine list is recorded, not whether it has entries: a recorded
    // but empty list fails and does not fall back to the configuration.
    auto credentials = context.state.vms ? cluster_credentials_from_vms(ssh, *context.state.vms)
                                         : cluster_credentials_from_config(ssh, context.config.infrastructure);
    if (!credentials) return std::unexpected(std::move(credentials.error()));
    // Reached only after success, so an error above leaves earlier credentials untouched.
    context.state.credentials = std::move(*credentials);
    return {};
}

std::vector<StepInfo> CreateClusterSettings::steps(const Context& context) const {
    return {StepInfo{.id = id(), .title = std::string(name()), .weight = estimated_duration(context)}};
}

// nullopt means there is nothing to report. SSH settings that exist are checked even without an
// infrastructure, whereas missing ones count as an error only when an infrastructure is
// configured.
std::optional<std::vector<config::ConfigError>> CreateClusterSettings::validate(const Context& context,
                                                                                std::stop_token) const {
    const auto& ssh = context.config.settings.ssh;
    if (ssh) {
        auto report = ssh->validate();
        if (!report) return std::nullopt;
        auto errors = config::ssh_config_errors(*report, *ssh);
        if (errors.empty()) return std::nullopt;
        return errors;
    }
    if (context.config.infrastructure) {
        base::log::error(credentials_log_target, "No SSH settings found");
        return std::vector<config::ConfigError>{config::ConfigError(config::ConfigErrorKind::missed_ssh_config)};
    }
    return std::nullopt;
}

// Covers the two parts of the configuration that execute reads, so a change to either one changes
// the step's input.
std::string CreateClusterSettings::fingerprint(const Context& context) const {
    return vm_provisioning_fingerprint(context.config.infrastructure, context.config.settings.ssh);
}

}  // namespace installer_commons::engine::kubernetes_provisioning
