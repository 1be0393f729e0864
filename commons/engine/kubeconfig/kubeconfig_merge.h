#pragma once
// Storing a fetched cluster kubeconfig in the operator's own kubeconfig file
// without harming the entries already there: identical credentials are
// reused, new entries get names no existing entry bears, and the file is
// replaced atomically.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commons/base/environment.h"
#include "commons/base/error.h"
#include "commons/config/settings.h"
#include "commons/engine/cluster/cluster.h"
#include "commons/platform/kube/kubeconfig.h"

namespace installer_commons::engine::kubeconfig {

class KubeconfigSetupError {
public:
    enum class Kind { io_error, yaml, kubeconfig, missing_current_context, cluster };

    static KubeconfigSetupError io_error(base::Error cause) { return {Kind::io_error, std::move(cause), std::nullopt}; }
    static KubeconfigSetupError yaml(base::Error cause) { return {Kind::yaml, std::move(cause), std::nullopt}; }
    static KubeconfigSetupError kubeconfig(base::Error cause) {
        return {Kind::kubeconfig, std::move(cause), std::nullopt};
    }
    static KubeconfigSetupError missing_current_context() {
        return {Kind::missing_current_context, std::nullopt, std::nullopt};
    }
    static KubeconfigSetupError cluster(cluster::ClusterError error) {
        return {Kind::cluster, std::nullopt, std::move(error)};
    }

    Kind kind() const { return kind_; }
    // "I/O error", "Kubeconfig YAML parse/serialize error", "Kubeconfig
    // error", "No current context found in fetched kubeconfig", or the
    // cluster error's own text.
    std::string display() const;
    std::string debug() const;
    // The display text over the carried error's chain.
    base::Error to_error() const;

private:
    KubeconfigSetupError(Kind kind, std::optional<base::Error> cause, std::optional<cluster::ClusterError> cluster)
        : kind_(kind), cause_(std::move(cause)), cluster_(std::move(cluster)) {}
    Kind kind_;
    std::optional<base::Error> cause_;
    std::optional<cluster::ClusterError> cluster_;
};

inline constexpr std::string_view fetch_log_target =
    "installer_commons::executors::tasks::kubeconfig::executors::fetch_kubeconfig";

// KUBECONFIG_PATH when it names an existing entry, else the home folder's
// .kube/config when it exists, else nothing. Read from the given environment.
std::optional<std::filesystem::path> target_kubeconfig_path(const base::Environment& environment);

// The digest of what makes a context reach a cluster as someone: the
// cluster's address and trust settings and the user's credentials, names
// left out. Nothing when the context or its cluster is missing.
std::optional<std::string> context_identity(const platform::kube::Kubeconfig& config, std::string_view context);

// The first context of `existing` whose identity equals that of the fetched
// context, if any.
std::optional<std::string> find_identical_context(const platform::kube::Kubeconfig& existing,
                                                  const platform::kube::Kubeconfig& fetched,
                                                  std::string_view fetched_context);

// `base`, or `base-1`, `base-2`, … : the first that no context, cluster or
// user of `existing` is named. A name only unique among contexts would let
// the merge keep an old cluster or user of that name, and the new context
// would silently use the old credentials.
std::string unique_context_name(const std::string& base, const platform::kube::Kubeconfig* existing);

// Renames the context, cluster and user entries named `from`, and every
// reference to them, to `to`.
void rename_kubeconfig_entries(platform::kube::Kubeconfig& config, std::string_view from, const std::string& to);

// The cluster record for a context of a written file.
std::expected<config::KubernetesCluster, cluster::ClusterError> resolve_context_server(
    const platform::kube::Kubeconfig& config, const std::string& context, const std::filesystem::path& path);

// Points every cluster of the fetched kubeconfig that names the node's own
// local API address at the node instead.
void rewrite_local_server(platform::kube::Kubeconfig& config, std::string_view hostname);

// Merges the fetched kubeconfig into the operator's file (the candidate, or
// the .kube/config of the environment's home folder) and answers the cluster
// record of the context written or reused.
std::expected<config::KubernetesCluster, KubeconfigSetupError> store_in_operator_kubeconfig(
    platform::kube::Kubeconfig fetched, const std::string& fetched_context, const std::string& desired_name,
    const std::optional<std::filesystem::path>& candidate, const base::Environment& environment);

}  // namespace installer_commons::engine::kubeconfig
