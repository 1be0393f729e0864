#pragma once
// How one run reaches its cluster: one API client (one connection pool, its
// TLS sessions, HTTP/2 where the server offers it) and one kubeconfig file
// and context for helm and kubectl, each made on first use and shared by
// every step of the run that works on that cluster: the chart forecast, the
// access check of the credentials step, and the module deployment with its
// namespaces, secrets and operators.

#include <expected>
#include <memory>
#include <optional>

#include "commons/base/environment.h"
#include "commons/base/error.h"
#include "commons/base/mutex.h"
#include "commons/base/thread_annotations.h"
#include "commons/config/settings.h"
#include "commons/engine/cluster/cluster.h"
#include "commons/engine/cluster/temp_kubeconfig.h"
#include "commons/platform/kube/client.h"

namespace installer_commons::engine::cluster {

class ClusterConnection {
public:
    // The environment names the proxy a kubeconfig file's cluster is reached
    // through.
    explicit ClusterConnection(config::KubernetesCluster cluster, base::Environment environment = {})
        : cluster_(std::move(cluster)), environment_(std::move(environment)) {}
    ClusterConnection(const ClusterConnection&) = delete;
    ClusterConnection& operator=(const ClusterConnection&) = delete;

    const config::KubernetesCluster& cluster() const { return cluster_; }

    // The API client (create_client on the first call), valid as long as the
    // connection. A failure is not kept: the next caller tries again and
    // reports the failure in its own words.
    std::expected<const platform::kube::Client*, ClusterError> client() const;

    // The kubeconfig file and context for helm and kubectl (resolve_kubeconfig
    // on the first call): for token and certificate access one temporary
    // file, which lives as long as the connection.
    std::expected<ResolvedKubeconfig, ClusterError> kubeconfig() const;

private:
    const config::KubernetesCluster cluster_;
    const base::Environment environment_;
    mutable base::Mutex mutex_;
    mutable std::optional<platform::kube::Client> client_ INSTALLER_GUARDED_BY(mutex_);
    mutable std::optional<ResolvedKubeconfig> kubeconfig_ INSTALLER_GUARDED_BY(mutex_);
};

// Where a run keeps its connection: the one made for the cluster record a
// step asks about is kept while the steps ask about an equal record, and
// replaced when one asks about another. The installation drops it at the
// start of every run, since credentials and files may have changed between
// runs. Safe to use from several threads.
class ClusterConnectionSlot {
public:
    // Its connections are made over `environment`.
    explicit ClusterConnectionSlot(base::Environment environment = {}) : environment_(std::move(environment)) {}
    ClusterConnectionSlot(const ClusterConnectionSlot&) = delete;
    ClusterConnectionSlot& operator=(const ClusterConnectionSlot&) = delete;

    std::shared_ptr<const ClusterConnection> for_cluster(const config::KubernetesCluster& cluster);
    // Lets the connection go; holders keep theirs until they are done.
    void reset();

private:
    const base::Environment environment_;
    base::Mutex mutex_;
    std::shared_ptr<const ClusterConnection> current_ INSTALLER_GUARDED_BY(mutex_);
};

}  // namespace installer_commons::engine::cluster
