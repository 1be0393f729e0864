/*
 * Settles which Kubernetes cluster the run works with, proves that it can be reached and records
 * it in the run's state. With an infrastructure section, the kubeconfig is read over SSH from the
 * first control plane node, pointed at that node, filtered, and then merged into the operator's
 * file or written to a file in the state directory; otherwise the cluster from the settings is
 * used. The state changes after the access check has passed, so a failure leaves the earlier
 * record in place. A file written for the new cluster is kept from then on, and one left by the
 * previous record is removed.
 */
#include "commons/engine/kubeconfig/kubeconfig_setup.h"

#include <fmt/core.h>

#include "commons/base/assert.h"
#include "commons/base/debug_format.h"
#include "commons/base/files.h"
#include "commons/base/log.h"
#include "commons/base/utf8.h"
#include "commons/engine/core/config_fingerprint.h"
#include "commons/engine/core/context.h"
#include "commons/engine/kubeconfig/cluster_access.h"
#include "commons/engine/kubeconfig/kubeconfig_merge.h"
#include "commons/engine/kubeconfig/node_kubeconfig.h"
#include "commons/engine/store/state_files.h"
#include "commons/remote/ssh/remote_command_runner.h"

namespace installer_commons::engine::kubeconfig {
namespace {

namespace kube = platform::kube;

// RKE2 writes this file for root, which is why it is read with sudo below.
constexpr std::string_view remote_kubeconfig = "/etc/rancher/rke2/rke2.yaml";

// The fetched cluster and, in temporary-file mode, the file written for it,
// removed again unless the run records the cluster.
struct FetchedCluster {
    config::KubernetesCluster cluster;
    // Empty in merge mode: the operator's own file must not be removed when the run fails.
    std::optional<base::TempFile> written;
};

using Fetched = std::expected<FetchedCluster, KubeconfigSetupError>;

// Temporary-file mode: the file lives in the state directory, owner-only.
// Once recorded it outlives the process, so a run resumed by a later process
// whose credentials step is skipped still finds it; a later credentials run
// that records another file, or a reset of the state, removes it.
Fetched store_in_temporary_file(kube::Kubeconfig fetched, const std::string& fetched_context,
                                const std::string& desired_name, const std::filesystem::path& state_dir) {
    // Must come before the text is made, since the lookup after reading back uses the new name. No
    // search for a free name is needed: the file holds nothing but the fetched entries.
    rename_kubeconfig_entries(fetched, fetched_context, desired_name);
    auto text = kube::kubeconfig_to_yaml(fetched);
    if (!text) return std::unexpected(KubeconfigSetupError::yaml(std::move(text.error())));
    auto file = base::TempFile::create(state_dir, store::kept_kubeconfig_prefix);
    if (!file) return std::unexpected(KubeconfigSetupError::io_error(std::move(file.error())));
    auto written = file->write_all(*text);
    // The text contains the client key, so it is overwritten as soon as it has been handed to the
    // file, before a write error can return.
    std::fill(text->begin(), text->end(), '\0');
    // Synced just after a successful write; a failure of either step reaches the same return
    // below.
    if (written) written = file->sync();
    if (!written) return std::unexpected(KubeconfigSetupError::io_error(std::move(written.error())));
    base::log::info(fetch_log_target, "✓ Kubernetes configuration saved to temporary file: {}",
                    base::debug_quote(file->path().string()));
    // Read from disk again so that the record is built from what later readers of the file will
    // get, not from the value in memory.
    auto read_back = kube::read_kubeconfig_file(file->path());
    if (!read_back) return std::unexpected(KubeconfigSetupError::kubeconfig(std::move(read_back.error())));
    auto cluster = resolve_context_server(*read_back, desired_name, file->path());
    if (!cluster) return std::unexpected(KubeconfigSetupError::cluster(std::move(cluster.error())));
    return FetchedCluster{std::move(*cluster), std::move(*file)};
}

// The kubeconfig a recorded cluster keeps in the state directory, if it has
// one.
std::optional<std::filesystem::path> kept_kubeconfig_of(const std::optional<config::KubernetesCluster>& cluster,
                                                        const std::filesystem::path& state_dir) {
    if (!cluster) return std::nullopt;
    const auto* file = std::get_if<config::KubeconfigFile>(&cluster->auth_method);
    // A record that points at another file, such as the operator's own kubeconfig, gives nothing
    // here. execute() deletes what this function returns, so this check keeps it away from files
    // outside the state directory.
    if (!file || !store::is_kept_kubeconfig(file->path, state_dir)) return std::nullopt;
    return std::filesystem::path(file->path);
}

// Turns the node's kubeconfig into a stored file and a cluster record. The order matters: the
// address is rewritten before storing, because the merge compares addresses to find an identical
// context, and the current context must be known before entries are filtered and renamed by it.
Fetched fetch_from_master(Context& context, const store::NodeCredentials& master, std::stop_token stop) {
    const store::State& state = context.state;
    // Merging is the default when the state holds no choice.
    bool merge = state.merge_with_existing_kubeconfig.value_or(true);
    base::log::info(fetch_log_target, "Fetching Kubernetes configuration from first master node...");
    base::log::info(fetch_log_target, "Fetching kubeconfig from {}@{}...", master.ssh_user, master.hostname);
    INSTALLER_ASSERT(context.ssh, "every context holds an SSH client for the run's identity");
    auto output = context.ssh->run(
        remote::ssh::RemoteCommand{
            .host = master.hostname, .port = master.ssh_port, .command = fmt::format("sudo cat {}", remote_kubeconfig)},
        stop);
    if (!output) return std::unexpected(KubeconfigSetupError::io_error(remote::ssh::to_error(output.error())));
    // The status is optional, and an empty one also compares unequal to 0, so a command that ended
    // without a status counts as failed. The message shows "None" for it and, for example,
    // "Some(1)" for status 1.
    if (output->exit_status != 0u) {
        std::string code = output->exit_status ? fmt::format("Some({})", *output->exit_status) : "None";
        return std::unexpected(KubeconfigSetupError::io_error(
            base::Error(fmt::format("Failed to fetch kubeconfig from remote node. Exit code: {}\nstderr: {}", code,
                                    base::sanitize_for_message(output->stderr_bytes, 4096)))));
    }
    if (!base::is_valid_utf8(output->stdout_bytes))
        return std::unexpected(KubeconfigSetupError::io_error(base::Error("stream did not contain valid UTF-8")));
    auto fetched = kube::parse_kubeconfig(output->stdout_bytes, kube::max_fetched_kubeconfig_bytes);
    // Wiped before the parse result is looked at, so the raw bytes with the client key are cleared
    // whether parsing worked or not.
    std::fill(output->stdout_bytes.begin(), output->stdout_bytes.end(), '\0');
    if (!fetched) return std::unexpected(KubeconfigSetupError::yaml(std::move(fetched.error())));
    // The node's file names its own loopback address, which on the operator's computer would lead
    // to that computer itself.
    rewrite_local_server(*fetched, master.hostname);
    if (!fetched->current_context) return std::unexpected(KubeconfigSetupError::missing_current_context());
    std::string fetched_context = *fetched->current_context;
    base::log::info(fetch_log_target, "Fetched kubeconfig context: {}", base::sanitize_for_message(fetched_context));
    auto admin = admin_kubeconfig_from_node(*fetched, fetched_context);
    if (!admin) return std::unexpected(KubeconfigSetupError::kubeconfig(std::move(admin.error())));
    // RKE2 calls its context "default", which says little among other clusters, so the VM name
    // prefix is preferred when there is one.
    std::string desired = state.vm_config ? state.vm_config->vm_name_prefix : fetched_context;
    auto candidate = target_kubeconfig_path(context.environment);
    if (!merge) return store_in_temporary_file(std::move(*admin), fetched_context, desired, context.state_dir);
    auto merged =
        store_in_operator_kubeconfig(std::move(*admin), fetched_context, desired, candidate, context.environment);
    if (!merged) return std::unexpected(std::move(merged.error()));
    return FetchedCluster{std::move(*merged), std::nullopt};
}

}  // namespace

// Runs in a fixed order: get the cluster, check access, keep the new file, replace the record,
// remove the old file. A failed check drops the new temporary file, but entries already merged
// into the operator's file stay; a repeated run finds them identical and reuses them.
base::Status KubeconfigSetup::execute(Context& context, std::stop_token stop) const {
    base::log::info(setup_log_target, "Setting up Kubernetes credentials...");
    std::optional<config::KubernetesCluster> cluster;
    std::optional<base::TempFile> written;
    // The infrastructure section wins when kube_config is set as well.
    if (context.config.infrastructure) {
        const auto& credentials = context.state.credentials;
        if (!credentials) return base::fail("Missing ClusterCredentials in context for inferred kubeconfig setup");
        // Checked before front() is called below, which is undefined on an empty list.
        if (credentials->control_plane_nodes.empty()) return base::fail("No master nodes found in ClusterCredentials");
        auto fetched = fetch_from_master(context, credentials->control_plane_nodes.front(), stop);
        if (!fetched) return std::unexpected(fetched.error().to_error());
        cluster = std::move(fetched->cluster);
        written = std::move(fetched->written);
    } else if (context.config.settings.kube_config) {
        cluster = *context.config.settings.kube_config;
    } else {
        return base::fail("No `infrastructure` section configured and no `settings.kube_config` provided");
    }
    // The connection made for the check is the one the rest of the run uses.
    auto connection = context.cluster_connection->for_cluster(*cluster);
    if (auto access = validate_cluster_access(*connection, stop); !access) {
        // Resets the shared holder, so the rest of the run does not go on with a connection that
        // failed its check.
        context.cluster_connection->reset();
        return access;
    }
    base::log::info(setup_log_target, "✓ Kubernetes credentials validated successfully");
    if (written) written->keep();
    // Taken before the assignment below overwrites the old record, the one place that still names
    // the old file.
    const auto previous = kept_kubeconfig_of(context.state.kubernetes_cluster, context.state_dir);
    context.state.kubernetes_cluster = std::move(cluster);
    // The old file goes if the new record names another kept file or none, as after a switch to
    // merging. If both name the same path it stays, since the new record still needs it.
    if (previous && previous != kept_kubeconfig_of(context.state.kubernetes_cluster, context.state_dir)) {
        // The new cluster is already recorded, so a leftover file that cannot be removed does not
        // fail the step.
        std::error_code ignored;
        std::filesystem::remove(*previous, ignored);
    }
    return {};
}

std::vector<ToolRequirement> KubeconfigSetup::required_tools() const { return {kubectl_requirement()}; }

std::vector<StepInfo> KubeconfigSetup::steps(const Context&) const {
    return {StepInfo{"kubeconfig", "Kubernetes Credentials Setup", 15}};
}

std::optional<std::vector<config::ConfigError>> KubeconfigSetup::validate(const Context& context,
                                                                          std::stop_token) const {
    // The same condition that ends in the last error of execute(), caught here before the run
    // starts work; nullopt means there is nothing to report.
    if (!context.config.infrastructure && !context.config.settings.kube_config)
        return std::vector<config::ConfigError>{config::ConfigError(config::ConfigErrorKind::invalid_configuration)};
    return std::nullopt;
}

std::string KubeconfigSetup::fingerprint(const Context& context) const {
    // Covers the two configuration inputs between which execute() chooses. Values from the state,
    // such as the choice to merge, are not passed in, so a change to them leaves the fingerprint
    // as it was.
    return kubeconfig_setup_fingerprint(context.config.infrastructure, context.config.settings.kube_config);
}

}  // namespace installer_commons::engine::kubeconfig
