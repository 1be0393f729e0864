/*
 * Creates the API client and the kubeconfig on first request, under the connection's mutex, and
 * hands the stored ones to later callers. The slot keeps one connection and replaces it when the
 * record asked about no longer equals the one it was made for.
 */
#include "commons/engine/cluster/cluster_connection.h"

namespace installer_commons::engine::cluster {

std::expected<const platform::kube::Client*, ClusterError> ClusterConnection::client() const {
    base::MutexLock lock(mutex_);
    if (!client_) {
        auto created = create_client(cluster_, environment_);
        if (!created) return std::unexpected(std::move(created.error()));
        client_.emplace(std::move(*created));
    }
    return &*client_;
}

std::expected<ResolvedKubeconfig, ClusterError> ClusterConnection::kubeconfig() const {
    base::MutexLock lock(mutex_);
    if (!kubeconfig_) {
        auto resolved = resolve_kubeconfig(cluster_);
        if (!resolved) return std::unexpected(std::move(resolved.error()));
        kubeconfig_ = std::move(*resolved);
    }
    return *kubeconfig_;
}

std::shared_ptr<const ClusterConnection> ClusterConnectionSlot::for_cluster(const config::KubernetesCluster& cluster) {
    base::MutexLock lock(mutex_);
    if (!current_ || !(current_->cluster() == cluster))
        current_ = std::make_shared<const ClusterConnection>(cluster, environment_);
    return current_;
}

void ClusterConnectionSlot::reset() {
    // Declared before the lock, so it is destroyed after it: if this was the last holder, the
    // connection and its temporary file are torn down with the mutex already free.
    std::shared_ptr<const ClusterConnection> released;
    base::MutexLock lock(mutex_);
    released.swap(current_);
}

}  // namespace installer_commons::engine::cluster
