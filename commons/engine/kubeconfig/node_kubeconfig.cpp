/*
 * Builds a new kubeconfig with one cluster, one user and one context out of the file a node handed
 * over. All clusters and users are screened for refused settings first, then the requested context
 * is followed to its cluster and user inside the fetched file, and last the accepted fields are
 * copied one by one. The first problem found ends the call with an error, and the fetched file is
 * not changed. Names that come from the node are quoted before they enter a message.
 */
#include "commons/engine/kubeconfig/node_kubeconfig.h"

#include <fmt/core.h>

#include "commons/base/debug_format.h"

namespace installer_commons::engine::kubeconfig {
namespace {

namespace kube = platform::kube;

// An empty string counts as not set, so such a key causes no refusal; it is not copied to the
// result either.
bool is_set(const std::optional<std::string>& value) { return value && !value->empty(); }

// The key is given as it is spelled in the YAML file, and effect completes "would make this
// computer ...", so it has to start with a bare verb.
base::Error refused(std::string_view key, std::string_view entry_kind, const std::string& entry_name,
                    std::string_view effect) {
    return base::Error(
        fmt::format("the node's kubeconfig sets {} on {} {}, which would make this computer {}; an "
                    "administrator kubeconfig holds only a server, certificate data and a token",
                    base::debug_quote(key), entry_kind, base::debug_quote(entry_name), effect));
}

base::Status check_cluster(const kube::NamedCluster& cluster) {
    // An entry without a body has nothing to refuse. If the chosen context names it, the lookup in
    // admin_kubeconfig_from_node fails later.
    if (!cluster.details) return {};
    if (is_set(cluster.details->certificate_authority))
        return std::unexpected(
            refused("certificate-authority", "cluster", cluster.name, "read a file of the node's choosing"));
    if (is_set(cluster.details->proxy_url))
        return std::unexpected(
            refused("proxy-url", "cluster", cluster.name, "send its traffic through a proxy of the node's choosing"));
    return {};
}

// Reports only the first setting found, in the order of the tests: a user with both
// client-certificate and exec is refused for client-certificate.
base::Status check_user(const kube::NamedUser& user) {
    if (!user.details) return {};
    const kube::UserDetails& details = *user.details;
    if (is_set(details.token_file))
        return std::unexpected(
            refused("tokenFile", "user", user.name, "send a file of the node's choosing as a bearer token"));
    if (is_set(details.client_certificate))
        return std::unexpected(refused("client-certificate", "user", user.name, "read a file of the node's choosing"));
    if (is_set(details.client_key))
        return std::unexpected(refused("client-key", "user", user.name, "read a file of the node's choosing"));
    // Unlike the string settings, exec and auth-provider are refused by their presence alone,
    // whatever they contain.
    if (details.exec)
        return std::unexpected(refused("exec", "user", user.name, "run a program of the node's choosing"));
    if (details.auth_provider)
        return std::unexpected(
            refused("auth-provider", "user", user.name, "run an authentication provider of the node's choosing"));
    return {};
}

}  // namespace

base::Result<kube::Kubeconfig> admin_kubeconfig_from_node(const kube::Kubeconfig& fetched,
                                                          const std::string& context_name) {
    // Screening comes before any lookup and includes entries the context does not use. A file with
    // a bad spare user and a missing context is therefore refused for the user.
    for (const auto& cluster : fetched.clusters)
        if (auto checked = check_cluster(cluster); !checked) return std::unexpected(std::move(checked.error()));
    for (const auto& user : fetched.users)
        if (auto checked = check_user(user); !checked) return std::unexpected(std::move(checked.error()));

    const std::string quoted = base::debug_quote(context_name);
    const kube::NamedContext* context = fetched.find_context(context_name);
    if (!context || !context->details)
        return base::fail(fmt::format("the node's kubeconfig has no context {}", quoted));
    // Searched in the fetched file alone. If the context "default" names the cluster "prod" and
    // the file holds only "default", the call fails here.
    const kube::NamedCluster* cluster = fetched.find_cluster(context->details->cluster);
    if (!cluster || !cluster->details)
        return base::fail(fmt::format("the node's context {} names the cluster {}, which its kubeconfig does not hold",
                                      quoted, base::debug_quote(context->details->cluster)));
    // Must precede the lookup below, which dereferences the optional user name.
    if (!context->details->user) return base::fail(fmt::format("the node's context {} names no user", quoted));
    const kube::NamedUser* user = fetched.find_user(*context->details->user);
    if (!user || !user->details)
        return base::fail(fmt::format("the node's context {} names the user {}, which its kubeconfig does not hold",
                                      quoted, base::debug_quote(*context->details->user)));

    // Starting from an empty value makes this a list of what is accepted: a field not copied below
    // is dropped, including any added to these types later.
    kube::Kubeconfig out;
    out.api_version = fetched.api_version;
    out.kind = fetched.kind;
    // TLS settings such as insecure-skip-tls-verify and tls-server-name stay behind, so the node
    // cannot weaken how its server is verified.
    kube::ClusterDetails server;
    server.server = cluster->details->server;
    server.certificate_authority_data = cluster->details->certificate_authority_data;
    out.clusters.push_back({context_name, std::move(server), {}});
    kube::UserDetails credentials;
    credentials.client_certificate_data = user->details->client_certificate_data;
    credentials.client_key_data = user->details->client_key_data;
    credentials.token = user->details->token;
    out.users.push_back({context_name, std::move(credentials), {}});
    // Cluster and user are referenced by the new shared name: a context "rke2" with cluster "c"
    // and user "u" comes out as "rke2" three times. The node's default namespace is dropped.
    out.contexts.push_back({context_name, kube::ContextDetails{context_name, context_name, std::nullopt, {}}, {}});
    out.current_context = context_name;
    return out;
}

}  // namespace installer_commons::engine::kubeconfig
