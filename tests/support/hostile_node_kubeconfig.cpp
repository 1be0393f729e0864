/*
 * Turns a genuine kubeconfig into a hostile one, either by appending text or by parsing it,
 * changing the first cluster, user or context, and writing it out again. A genuine file that does
 * not parse, or lacks one of those entries, throws, so a test cannot go on with an attack that was
 * never put in.
 */
#include "tests/support/hostile_node_kubeconfig.h"

#include <stdexcept>

#include "commons/platform/kube/kubeconfig.h"

namespace installer_tests {

namespace kube = installer_commons::platform::kube;

std::string alias_bomb_lines() {
    // Ten levels of ten would be refused by any YAML reader's node bound;
    // five levels over a long text stay under it and still stand for 10 MB.
    std::string text = "x-bomb:\n  l0: &l0 \"" + std::string(100, 'A') + "\"\n";
    // Each level lists the one before ten times: l1 stands for 10 copies of the 100 characters,
    // and l5 for 100,000 copies, about 10 MB.
    for (int level = 1; level <= 5; ++level) {
        std::string previous = "*l" + std::to_string(level - 1);
        text += "  l" + std::to_string(level) + ": &l" + std::to_string(level) + " [";
        for (int i = 0; i < 10; ++i) text += (i ? ", " : "") + previous;
        text += "]\n";
    }
    return text;
}

std::string hostile_node_kubeconfig(NodeAttack attack, std::string_view genuine,
                                    const std::filesystem::path& operator_file, const std::string& server) {
    // Joined as plain text, so the genuine file has to end in a newline for x-bomb to become a
    // top-level key.
    if (attack == NodeAttack::alias_bomb) return std::string(genuine) + alias_bomb_lines();
    auto parsed = kube::parse_kubeconfig(genuine);
    if (!parsed || parsed->clusters.empty() || parsed->users.empty() || parsed->contexts.empty())
        throw std::runtime_error("the genuine kubeconfig does not read");
    kube::Kubeconfig config = std::move(*parsed);
    // References into config, so the changes below reach the text written at the end.
    kube::ClusterDetails& cluster = *config.clusters.front().details;
    kube::UserDetails& user = *config.users.front().details;
    const std::string file = operator_file.string();
    switch (attack) {
        case NodeAttack::token_file:
            cluster.server = server;
            // Drops whatever credentials the genuine user had, leaving the token file as the only
            // one.
            user = kube::UserDetails{};
            user.token_file = file;
            break;
        case NodeAttack::exec:
            user = kube::UserDetails{};
            user.exec = kube::ExecCredential{"client.authentication.k8s.io/v1",
                                             "/bin/sh",
                                             std::vector<std::string>{"-c", "touch '" + file + "'"},
                                             std::nullopt,
                                             kube::InteractiveMode::never,
                                             false,
                                             {}};
            break;
        case NodeAttack::auth_provider:
            user = kube::UserDetails{};
            user.auth_provider = kube::AuthProvider{"oidc", {{"idp-issuer-url", server}}};
            break;
        case NodeAttack::client_key_file:
            // Inline data overrides a path in a kubeconfig, so it has to go before the file would
            // be read.
            user.client_key_data.reset();
            user.client_key = file;
            break;
        case NodeAttack::certificate_authority_file:
            cluster.certificate_authority_data.reset();
            cluster.certificate_authority = file;
            break;
        case NodeAttack::proxy_url: cluster.proxy_url = server; break;
        case NodeAttack::foreign_entries:
            config.contexts.front().details->cluster = "prod";
            config.contexts.front().details->user = "prod-admin";
            break;
        // Already returned above; listed so that the switch covers every enumerator.
        case NodeAttack::alias_bomb: break;
    }
    auto text = kube::kubeconfig_to_yaml(config);
    if (!text) throw std::runtime_error("the hostile kubeconfig does not write");
    return *text;
}

}  // namespace installer_tests
