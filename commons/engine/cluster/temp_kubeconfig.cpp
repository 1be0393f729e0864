/*
 * Turns a cluster record into the file and context name that helm and kubectl need.
 * resolve_kubeconfig passes an existing kubeconfig file through and sends the other methods to
 * write_temp_kubeconfig, which builds the document in memory, serializes it and writes it to a
 * temporary file. The returned value shares ownership of that file, so the path is good only while
 * some copy of the value lives.
 */
#include "commons/engine/cluster/temp_kubeconfig.h"

#include "commons/base/log.h"
#include "commons/platform/kube/kubeconfig.h"

namespace installer_commons::engine::cluster {

namespace kube = platform::kube;

std::expected<ResolvedKubeconfig, ClusterError> write_temp_kubeconfig(const std::string& name,
                                                                      const std::string& server_url,
                                                                      const config::KubernetesAuthMethod& auth_method) {
    // One name serves the cluster, the user and the context. The context refers to the other two
    // by name, so the entries must stay equal.
    std::string entry = name.empty() ? "temp-context" : name;
    kube::Kubeconfig document;
    document.kind = "Config";
    document.api_version = "v1";
    kube::ClusterDetails cluster;
    cluster.server = server_url;
    cluster.insecure_skip_tls_verify = true;
    document.clusters.push_back({entry, std::move(cluster), {}});
    kube::UserDetails user;
    // A kubeconfig file method matches neither branch and would give a user without credentials;
    // resolve_kubeconfig returns before it could pass one.
    if (const auto* token = std::get_if<config::ServiceAccountToken>(&auth_method)) {
        user.token = token->token;
    } else if (const auto* certificate = std::get_if<config::ClientCertificate>(&auth_method)) {
        user.client_certificate = certificate->client_cert;
        user.client_key = certificate->client_key;
    }
    document.users.push_back({entry, std::move(user), {}});
    document.contexts.push_back({entry, kube::ContextDetails{entry, entry, std::nullopt, {}}, {}});
    document.current_context = entry;

    auto text = kube::kubeconfig_to_yaml(document);
    if (!text) return std::unexpected(ClusterError::yaml(std::move(text.error())));
    // The file holds the bearer token, so it is owner-only (TempFile makes
    // every file 0600).
    auto file = base::TempFile::create_in_system_temp(".tmp", ".yaml");
    if (!file) return std::unexpected(ClusterError::io_error(std::move(file.error())));
    auto written = file->write_all(*text);
    // Overwrites the serialized credentials before the write's result is checked, so the failure
    // path does it too.
    std::fill(text->begin(), text->end(), '\0');
    if (!written) return std::unexpected(ClusterError::io_error(std::move(written.error())));
    // Shared ownership lets the result be copied, as ClusterConnection does for each caller,
    // without a copy removing the file early.
    auto holder = std::make_shared<base::TempFile>(std::move(*file));
    base::log::debug(cluster_log_target, "Wrote temporary kubeconfig to: {}", holder->path().string());
    base::log::debug(cluster_log_target, "Created temporary kubeconfig at: {}", holder->path().string());
    return ResolvedKubeconfig{holder->path(), entry, holder};
}

std::expected<ResolvedKubeconfig, ClusterError> resolve_kubeconfig(const config::KubernetesCluster& cluster) {
    if (const auto* file = std::get_if<config::KubeconfigFile>(&cluster.auth_method))
        return ResolvedKubeconfig{file->path, file->context.value_or("default"), nullptr};
    // The lambda is compiled for every method, so the kubeconfig file needs a branch although it
    // has already returned above. The explicit reference return type avoids a copy and refers into
    // `cluster`, which outlives the call.
    const std::string& server_url = std::visit(
        [](const auto& method) -> const std::string& {
            if constexpr (std::is_same_v<std::decay_t<decltype(method)>, config::KubeconfigFile>) return method.path;
            else return method.server_url;
        },
        cluster.auth_method);
    return write_temp_kubeconfig(cluster.name, server_url, cluster.auth_method);
}

}  // namespace installer_commons::engine::cluster
