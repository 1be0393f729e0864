/*
 * Turns a cluster's configured authentication method into a Kubernetes client, and its failures
 * into errors for display, debugging and the general error type. create_client first builds a
 * client configuration, from a kubeconfig file or from a server URL with a token or certificate,
 * and then hands it to the client's factory. A failure at either stage comes back as a
 * ClusterError whose kind selects the wording and whose cause, where there is one, keeps the
 * detail.
 */
#include "commons/engine/cluster/cluster.h"

#include <fmt/core.h>

#include <cstdlib>

#include "commons/base/debug_format.h"
#include "commons/base/environment.h"
#include "commons/base/log.h"
#include "commons/base/utf8.h"
#include "commons/platform/kube/kubeconfig.h"
#include "commons/platform/url/url.h"

namespace installer_commons::engine::cluster {
namespace {

namespace kube = platform::kube;

// A variable that is unset, empty or not valid UTF-8 counts as absent.
std::optional<std::string> proxy_variable(const base::Environment& environment, const char* name) {
    // The value is checked for UTF-8 before it is copied out, so callers get either a usable
    // string or nothing.
    auto value = environment.variable(name);
    if (!value || value->empty() || !base::is_valid_utf8(*value)) return std::nullopt;
    return std::string(*value);
}

// The token and certificate methods name only a server URL: there is no
// certificate authority to verify the server with, so verification is off.
std::expected<kube::ClientConfig, ClusterError> direct_config(const std::string& server_url) {
    // The rejected text goes into the error, so the message can show what was configured.
    if (server_url.empty() || !platform::url::Url::parse(server_url))
        return std::unexpected(ClusterError::invalid_server_url(server_url));
    base::log::warn(cluster_log_target, "Warning: TLS certificate validation is disabled");
    kube::ClientConfig config;
    config.cluster_url = server_url;
    config.accept_invalid_certificates = true;
    return config;
}

}  // namespace

// Only the two invalid_ kinds put their text in the message. The others give a fixed summary, and
// to_error attaches the cause that explains it.
std::string ClusterError::display() const {
    switch (kind_) {
        case Kind::kubeconfig: return "Kubeconfig error";
        case Kind::client: return "Failed to create Kubernetes client";
        case Kind::invalid_server_url: return fmt::format("Invalid server URL: {}", text_);
        case Kind::invalid_kubeconfig: return fmt::format("Invalid kubeconfig: {}", text_);
        case Kind::yaml: return "Failed to serialize kubeconfig to YAML";
        case Kind::io_error: return "I/O error";
    }
    // Reached only if kind_ holds none of the listed values. The switch has no default, so a
    // compiler can warn when a new kind is not handled.
    return "";
}

std::string ClusterError::debug() const {
    // The cause's whole chain takes precedence, and text_ is used only when there is no cause.
    auto carried = [&] { return cause_ ? base::debug_quote(cause_->chained_text()) : base::debug_quote(text_); };
    switch (kind_) {
        case Kind::kubeconfig: return fmt::format("Kubeconfig({})", carried());
        case Kind::client: return fmt::format("Client({})", carried());
        case Kind::invalid_server_url: return fmt::format("InvalidServerUrl({})", carried());
        case Kind::invalid_kubeconfig: return fmt::format("InvalidKubeconfig({})", carried());
        case Kind::yaml: return fmt::format("Yaml({})", carried());
        case Kind::io_error: return fmt::format("IoError({})", carried());
    }
    return "";
}

base::Error ClusterError::to_error() const {
    if (!cause_) return base::Error(display());
    // The summary becomes the outer context and the cause stays beneath it.
    return cause_->context(display());
}

base::Error map_client_error(const ClusterError& error) {
    // For an invalid server URL "abc" the text passed on reads "Failed to create Kubernetes
    // client: Invalid server URL: abc".
    return error.to_error().restated(fmt::format("Failed to create Kubernetes client: {}", error.display()));
}

std::expected<kube::Client, ClusterError> create_client(const config::KubernetesCluster& cluster,
                                                        const base::Environment& environment) {
    // The lambda's return type is spelled out because its branches return both configurations and
    // std::unexpected, which must convert to one type. Each method type compiles only its own
    // branch.
    std::expected<kube::ClientConfig, ClusterError> settings = std::visit(
        [&environment](const auto& method) -> std::expected<kube::ClientConfig, ClusterError> {
            using Method = std::decay_t<decltype(method)>;
            if constexpr (std::is_same_v<Method, config::KubeconfigFile>) {
                auto file = kube::read_kubeconfig_file(method.path);
                if (!file) return std::unexpected(ClusterError::kubeconfig(std::move(file.error())));
                kube::KubeconfigOptions options;
                options.context = method.context;
                options.https_proxy_environment = proxy_variable(environment, "HTTPS_PROXY");
                // The lower-case name is a fallback. An empty HTTPS_PROXY counts as absent, so
                // https_proxy is still consulted then.
                if (!options.https_proxy_environment)
                    options.https_proxy_environment = proxy_variable(environment, "https_proxy");
                auto config = kube::kubeconfig_client_config(*file, options);
                if (!config) return std::unexpected(ClusterError::kubeconfig(std::move(config.error())));
                return std::move(*config);
            } else if constexpr (std::is_same_v<Method, config::ServiceAccountToken>) {
                auto config = direct_config(method.server_url);
                // The token is set only on a valid configuration; a URL error passes through the
                // return below unchanged.
                if (config) config->bearer_token = method.token;
                return config;
            } else {
                // This branch takes every method type not named above, so a type added to the
                // variant lands here and compiles only if it has the same members. The URL is
                // checked before any file is read, so a bad URL is reported ahead of an unreadable
                // certificate.
                auto config = direct_config(method.server_url);
                if (!config) return config;
                auto certificate =
                    kube::read_limited_file(method.client_cert, kube::max_credential_file_bytes, "client certificate");
                // A file that cannot be read is reported under the client kind, so the display
                // text is the general one and the reason is found in the cause.
                if (!certificate) return std::unexpected(ClusterError::client(std::move(certificate.error())));
                auto key = kube::read_limited_file(method.client_key, kube::max_credential_file_bytes, "client key");
                if (!key) return std::unexpected(ClusterError::client(std::move(key.error())));
                // Certificate and key are set together, once both reads have succeeded. The key's
                // text is moved into the secret type, so key must not be used after this.
                config->identity =
                    kube::ClientIdentity{std::move(*certificate), base::SecretText::take(std::move(*key))};
                return config;
            }
        },
        cluster.auth_method);
    // Configuration errors keep the kind they were given in the branch, while a failure of the
    // factory below is always of the client kind.
    if (!settings) return std::unexpected(std::move(settings.error()));
    auto client = kube::Client::create(std::move(*settings));
    if (!client) return std::unexpected(ClusterError::client(std::move(client.error())));
    return std::move(*client);
}

}  // namespace installer_commons::engine::cluster
