#pragma once
// Kubernetes API clients for the run's cluster, built from how the cluster
// record says to reach it (a kubeconfig file and context, a server URL with a
// bearer token, or a server URL with a client certificate), and the error
// kinds shared by client creation, temporary kubeconfig files and the
// kubeconfig setup.

#include <expected>
#include <optional>
#include <string>

#include "commons/base/environment.h"
#include "commons/base/error.h"
#include "commons/config/settings.h"
#include "commons/platform/kube/client.h"

namespace installer_commons::engine::cluster {

class ClusterError {
public:
    enum class Kind { kubeconfig, client, invalid_server_url, invalid_kubeconfig, yaml, io_error };

    static ClusterError kubeconfig(base::Error cause) { return {Kind::kubeconfig, "", std::move(cause)}; }
    static ClusterError client(base::Error cause) { return {Kind::client, "", std::move(cause)}; }
    static ClusterError invalid_server_url(std::string url) { return {Kind::invalid_server_url, std::move(url), {}}; }
    static ClusterError invalid_kubeconfig(std::string what) { return {Kind::invalid_kubeconfig, std::move(what), {}}; }
    static ClusterError yaml(base::Error cause) { return {Kind::yaml, "", std::move(cause)}; }
    static ClusterError io_error(base::Error cause) { return {Kind::io_error, "", std::move(cause)}; }

    Kind kind() const { return kind_; }
    // "Kubeconfig error", "Invalid server URL: …", …
    std::string display() const;
    // The kind's name with the carried value in parentheses.
    std::string debug() const;
    const std::optional<base::Error>& cause() const { return cause_; }
    // The general error: this error's display text over the carried error's
    // chain.
    base::Error to_error() const;

private:
    ClusterError(Kind kind, std::string text, std::optional<base::Error> cause)
        : kind_(kind), text_(std::move(text)), cause_(std::move(cause)) {}
    Kind kind_;
    std::string text_;
    std::optional<base::Error> cause_;
};

// A client for the cluster record; sends nothing. Token and certificate
// clusters carry no certificate authority, so their server certificate is not
// verified (a warning says so); kubeconfig-file clusters verify as kubectl
// does, through the HTTPS proxy the environment names.
std::expected<platform::kube::Client, ClusterError> create_client(const config::KubernetesCluster& cluster,
                                                                  const base::Environment& environment);

// "Failed to create Kubernetes client: <display text>", over the carried
// error's chain.
base::Error map_client_error(const ClusterError& error);

// The log target of client creation and temporary kubeconfig files.
inline constexpr std::string_view cluster_log_target =
    "installer_commons::executors::tasks::kubeconfig::models::cluster";

}  // namespace installer_commons::engine::cluster
