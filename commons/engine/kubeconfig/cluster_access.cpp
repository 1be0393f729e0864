/*
 * Confirms in three steps that a cluster is usable: it gets a client from the connection, asks the
 * API server for its version, then has the account's permissions checked through that same client.
 * The first step that fails ends the check with its error, so each later step can rely on the ones
 * before it. The stop token reaches both network steps.
 */
#include "commons/engine/kubeconfig/cluster_access.h"

#include "commons/base/debug_format.h"
#include "commons/base/log.h"
#include "commons/engine/cluster/cluster.h"
#include "commons/engine/kubeconfig/permissions.h"

namespace installer_commons::engine::kubeconfig {

base::Status validate_cluster_access(const cluster::ClusterConnection& connection, std::stop_token stop) {
    base::log::info(setup_log_target, "Connecting to cluster: {}",
                    base::sanitize_for_message(connection.cluster().name));
    auto client = connection.client();
    if (!client) return std::unexpected(client.error().to_error());
    auto version = (*client)->server_version(stop);
    if (!version) return std::unexpected(std::move(version.error()).context("Failed to get Kubernetes server version"));
    // Both parts are text the server chose, such as minor "31+", so they stay strings and are
    // sanitised before they reach the log.
    std::string version_text =
        base::sanitize_for_message(version->major, 64) + "." + base::sanitize_for_message(version->minor, 64);
    base::log::info(setup_log_target, "✓ Connected to Kubernetes v{}", version_text);
    base::log::info(setup_log_target, "Validating required permissions for Ansible installer script...");
    auto granted = check_required_permissions(**client, stop);
    if (!granted) return std::unexpected(std::move(granted.error()));
    // An error above means the check itself failed; false here means it ran and found a permission
    // missing.
    if (!*granted) {
        base::log::error(setup_log_target, "All required permissions must be granted for installation.");
        base::log::error(setup_log_target, "Please ensure the user has cluster-admin privileges or the minimum");
        return base::fail("Insufficient permissions: Some required resource permissions are missing");
    }
    base::log::info(setup_log_target, "✓ Installation permissions validated");
    return {};
}

}  // namespace installer_commons::engine::kubeconfig
