#pragma once
// Kubeconfig files for the external helm and kubectl programs, which reach a
// cluster only through a file and a context name.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "commons/base/files.h"
#include "commons/config/settings.h"
#include "commons/engine/cluster/cluster.h"

namespace installer_commons::engine::cluster {

struct ResolvedKubeconfig {
    std::filesystem::path path;
    std::string context;
    // The file written for this resolution; it is removed when the last
    // holder lets go. Empty when `path` is kept alive by someone else (the
    // operator's file, or the cluster record's own temporary file).
    std::shared_ptr<base::TempFile> temp_file;
};

// Writes a kubeconfig with one cluster, one user and one context, all named
// `name` (or "temp-context" when it is empty), into a new owner-only file
// ".tmp??????.yaml" of the system's temporary folder. The cluster carries
// insecure-skip-tls-verify, as the token and certificate methods have no
// certificate authority to offer.
std::expected<ResolvedKubeconfig, ClusterError> write_temp_kubeconfig(const std::string& name,
                                                                      const std::string& server_url,
                                                                      const config::KubernetesAuthMethod& auth_method);

// The file and context helm and kubectl use for the cluster: a kubeconfig
// file method as it stands (context "default" when none is named), else a
// new temporary file carrying the method's own server URL.
std::expected<ResolvedKubeconfig, ClusterError> resolve_kubeconfig(const config::KubernetesCluster& cluster);

}  // namespace installer_commons::engine::cluster
