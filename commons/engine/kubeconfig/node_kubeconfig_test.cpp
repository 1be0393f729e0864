/*
 * Gives admin_kubeconfig_from_node small YAML texts, parsed by parse_node_file, and compares the
 * whole result or the exact error message. Two tests cover files that are accepted and what is
 * left of them; two tables cover files that are refused, either for a setting or for a reference
 * that leads nowhere. No node, network or disk is needed.
 */
#include "commons/engine/kubeconfig/node_kubeconfig.h"

#include <gtest/gtest.h>

namespace installer_commons::engine::kubeconfig {
namespace {

namespace kube = platform::kube;

// An RKE2 administrator file with everything a node could add around it.
constexpr std::string_view node_file = R"(apiVersion: v1
kind: Config
current-context: default
preferences: {colors: true}
extensions: [{name: x, extension: {}}]
x-top: ignored
clusters:
- name: default
  cluster:
    server: https://10.0.0.5:6443
    certificate-authority-data: Q0E=
    tls-server-name: elsewhere.example
    insecure-skip-tls-verify: true
    disable-compression: true
    x-cluster: ignored
- {name: unused, cluster: {server: "https://unused"}}
users:
- name: default
  user:
    client-certificate-data: Q0VSVA==
    client-key-data: S0VZ
    token: node-token
    username: basic
    password: basic-password
    as: impersonated
    as-groups: [system:masters]
    x-user: ignored
contexts:
- {name: default, context: {cluster: default, user: default, namespace: kube-system, x-context: ignored}}
)";

// Uses EXPECT because ASSERT works only in functions that return void. On a parse error the test
// is marked as failed and goes on with an empty kubeconfig, so the error value is never
// dereferenced.
kube::Kubeconfig parse_node_file(std::string_view text) {
    auto parsed = kube::parse_kubeconfig(text);
    EXPECT_TRUE(parsed) << parsed.error().message();
    return parsed ? std::move(*parsed) : kube::Kubeconfig{};
}

// The input surrounds the accepted fields with others at each level: top-level extras, TLS
// options, basic authentication, impersonation, a namespace and an unused cluster. None of them is
// grounds for refusal; they just have to be gone.
TEST(AdminKubeconfigFromNode, TakesOnlyTheServerItsAuthorityAndTheCredentialData) {
    auto taken = admin_kubeconfig_from_node(parse_node_file(node_file), "default");
    ASSERT_TRUE(taken) << taken.error().message();
    // The expected value comes from the same parser, so the comparison covers whole structures and
    // a stray field would show even if no test names it.
    auto expected = parse_node_file(R"(apiVersion: v1
kind: Config
current-context: default
clusters:
- {name: default, cluster: {server: "https://10.0.0.5:6443", certificate-authority-data: Q0E=}}
users:
- {name: default, user: {client-certificate-data: Q0VSVA==, client-key-data: S0VZ, token: node-token}}
contexts:
- {name: default, context: {cluster: default, user: default}}
)");
    EXPECT_EQ(*taken, expected);
}

TEST(AdminKubeconfigFromNode, ARenamedSetStaysTogether) {
    // The context, cluster and user carry three names on the node; taken,
    // they are one set named after the context.
    auto taken = admin_kubeconfig_from_node(parse_node_file(R"(
current-context: rke2
clusters: [{name: c, cluster: {server: "https://n"}}]
users: [{name: u, user: {token: t}}]
contexts: [{name: rke2, context: {cluster: c, user: u}}]
)"),
                                            "rke2");
    ASSERT_TRUE(taken) << taken.error().message();
    // Stops the test before the indexing below if no context came back.
    ASSERT_EQ(taken->contexts.size(), 1u);
    // The references have to change along with the entries. If the context still said "c" and "u",
    // it would point at names the result no longer has.
    EXPECT_EQ(taken->contexts[0].details->cluster, "rke2");
    EXPECT_EQ(taken->contexts[0].details->user, "rke2");
    EXPECT_EQ(taken->clusters[0].name, "rke2");
    EXPECT_EQ(taken->users[0].name, "rke2");
}

// Each case sets one refused key, and the full message is compared, so the key, the kind of entry,
// its name and the stated effect are all pinned.
TEST(AdminKubeconfigFromNode, RefusesWhatWouldReadOrRunSomethingHereNamingTheKey) {
    struct Case {
        // One complete top-level section, which must begin with "users" or "clusters", since the
        // loop looks at that word to decide what to add.
        std::string_view entries;
        std::string message;
    };
    // The common end of each refusal message, kept apart so the cases show only what differs.
    const std::string tail = "; an administrator kubeconfig holds only a server, certificate data and a token";
    // The client-certificate case also carries inline key data, which shows that one accepted
    // field does not excuse a refused one. In the "spare" case the name ends in a real line break,
    // and the message must show it as a backslash and an n.
    const Case cases[] = {
        {"users: [{name: default, user: {tokenFile: /home/op/.ssh/id_ed25519}}]",
         "the node's kubeconfig sets \"tokenFile\" on user \"default\", which would make this computer send a file "
         "of the node's choosing as a bearer token" +
             tail},
        {"users: [{name: default, user: {exec: {command: /bin/sh, args: [-c, id]}}}]",
         "the node's kubeconfig sets \"exec\" on user \"default\", which would make this computer run a program of "
         "the node's choosing" +
             tail},
        {"users: [{name: default, user: {auth-provider: {name: oidc}}}]",
         "the node's kubeconfig sets \"auth-provider\" on user \"default\", which would make this computer run an "
         "authentication provider of the node's choosing" +
             tail},
        {"users: [{name: default, user: {client-certificate: /etc/cert, client-key-data: S0VZ}}]",
         "the node's kubeconfig sets \"client-certificate\" on user \"default\", which would make this computer "
         "read a file of the node's choosing" +
             tail},
        {"users: [{name: default, user: {client-key: /etc/key}}]",
         "the node's kubeconfig sets \"client-key\" on user \"default\", which would make this computer read a file "
         "of the node's choosing" +
             tail},
        // Any entry, not only the one in use.
        {"users: [{name: default, user: {token: t}}, {name: \"spare\\n\", user: {tokenFile: /etc/shadow}}]",
         "the node's kubeconfig sets \"tokenFile\" on user \"spare\\n\", which would make this computer send a file "
         "of the node's choosing as a bearer token" +
             tail},
        {"clusters: [{name: default, cluster: {server: \"https://n\", certificate-authority: /etc/ca.crt}}]",
         "the node's kubeconfig sets \"certificate-authority\" on cluster \"default\", which would make this "
         "computer read a file of the node's choosing" +
             tail},
        {"clusters: [{name: default, cluster: {server: \"https://n\", proxy-url: \"http://node:3128\"}}]",
         "the node's kubeconfig sets \"proxy-url\" on cluster \"default\", which would make this computer send its "
         "traffic through a proxy of the node's choosing" +
             tail},
    };
    for (const Case& c : cases) {
        // The context refers to the cluster and user "default", which the case and the section
        // added below supply between them.
        std::string text =
            "current-context: default\ncontexts: [{name: default, context: {cluster: default, user: "
            "default}}]\n" +
            std::string(c.entries) + "\n";
        // Adds whichever section the case lacks: a "users" case gets a plain cluster, a "clusters"
        // case a user with a token. The refused key is then the only fault, so without its check
        // the call would succeed and the test would fail.
        if (c.entries.starts_with("users")) text += "clusters: [{name: default, cluster: {server: \"https://n\"}}]\n";
        else text += "users: [{name: default, user: {token: t}}]\n";
        auto taken = admin_kubeconfig_from_node(parse_node_file(text), "default");
        ASSERT_FALSE(taken) << c.entries;
        EXPECT_EQ(taken.error().message(), c.message);
    }
}

// Covers the ways the chain from context to cluster and user can break. A name the file lacks must
// be an error here, because after a merge it could match an entry of the operator's.
TEST(AdminKubeconfigFromNode, TheContextMayReferenceOnlyTheNodesOwnEntries) {
    struct Case {
        std::string_view text;
        std::string message;
    };
    // In the first case both references are foreign, and the message names the cluster because it
    // is looked up first. The last file lacks clusters and users as well, but the missing context
    // is reported before either is looked for.
    const Case cases[] = {
        {"contexts: [{name: default, context: {cluster: prod, user: prod-admin}}]\n"
         "clusters: [{name: default, cluster: {server: \"https://n\"}}]\n"
         "users: [{name: default, user: {token: t}}]\n",
         "the node's context \"default\" names the cluster \"prod\", which its kubeconfig does not hold"},
        {"contexts: [{name: default, context: {cluster: default, user: prod-admin}}]\n"
         "clusters: [{name: default, cluster: {server: \"https://n\"}}]\n"
         "users: [{name: default, user: {token: t}}]\n",
         "the node's context \"default\" names the user \"prod-admin\", which its kubeconfig does not hold"},
        {"contexts: [{name: default, context: {cluster: default}}]\n"
         "clusters: [{name: default, cluster: {server: \"https://n\"}}]\n",
         "the node's context \"default\" names no user"},
        {"contexts: [{name: other, context: {cluster: default}}]\n",
         "the node's kubeconfig has no context \"default\""},
    };
    for (const Case& c : cases) {
        auto taken = admin_kubeconfig_from_node(parse_node_file(c.text), "default");
        ASSERT_FALSE(taken) << c.text;
        EXPECT_EQ(taken.error().message(), c.message);
    }
}

}  // namespace
}  // namespace installer_commons::engine::kubeconfig
