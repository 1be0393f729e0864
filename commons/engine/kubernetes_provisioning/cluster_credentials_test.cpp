// Where the cluster's nodes come from (created machines or the configured
// lists), what each node record holds, and the step's checks and fingerprint.

#include "commons/engine/kubernetes_provisioning/cluster_credentials.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commons/base/log.h"
#include "commons/engine/core/config_fingerprint.h"
#include "commons/engine/core/context.h"

namespace installer_commons::engine::kubernetes_provisioning {
namespace {

using store::NodeCredentials;
using store::PrivateKey;
using store::ProvisionedVM;
using store::VMRole;
using testing::ElementsAre;

// The passphrase is filled in although no expected node record below mentions it: the records take
// only the user and the key path from here.
config::SshConfig ssh_settings() {
    return config::SshConfig{"ubuntu", {}, {"~/.ssh/id_ed25519"}, base::SecretText("phrase")};
}

// Omitted arguments stay nullopt, which is what triggers the fallback to the SSH settings; an
// explicit 22 is therefore a different input from no port at all.
config::KubernetesProvisioningNodeConfig node(std::string host, std::optional<std::uint16_t> port = std::nullopt,
                                              std::optional<std::string> user = std::nullopt,
                                              std::optional<std::string> key = std::nullopt) {
    return {std::move(host), port, std::move(user), std::move(key)};
}

// Wraps the two lists in the only infrastructure kind that cluster_credentials_from_config
// accepts.
config::Infrastructure k8s_installation(std::vector<config::KubernetesProvisioningNodeConfig> masters,
                                        std::vector<config::KubernetesProvisioningNodeConfig> workers) {
    return config::K8sInstallation{config::KubernetesClusterConfig{std::move(masters), std::move(workers)}};
}

Context context_with(std::optional<config::SshConfig> ssh, std::optional<config::Infrastructure> infrastructure) {
    config::Config config;
    config.settings.ssh = std::move(ssh);
    config.infrastructure = std::move(infrastructure);
    return Context(std::move(config), "/tmp/cluster-credentials-test-state");
}

TEST(NodeCredentialsFromConfig, NodesKeepTheirOwnValuesAndTakeTheRestFromTheSshSettings) {
    // Three cases in one list: nothing set, everything set, and only the port set, to the same
    // value as the default. The matcher also fixes the order, one record per node.
    auto nodes = node_credentials_from_config(
        ssh_settings(), {node("10.0.0.1"), node("cp-2.example", 2222, "admin", "/keys/cp2"), node("10.0.0.3", 22)});
    EXPECT_THAT(nodes, ElementsAre(NodeCredentials{"10.0.0.1", 22, "ubuntu", PrivateKey{"~/.ssh/id_ed25519"}},
                                   NodeCredentials{"cp-2.example", 2222, "admin", PrivateKey{"/keys/cp2"}},
                                   NodeCredentials{"10.0.0.3", 22, "ubuntu", PrivateKey{"~/.ssh/id_ed25519"}}));
}

TEST(ClusterCredentialsFromVms, MachinesAreReachedAtTheirAddressOnPort22AsTheConfiguredUser) {
    base::log::CaptureSink logs;
    // The worker comes first on purpose: the result must be sorted by role, not by position, while
    // the two masters keep their order relative to each other.
    auto credentials =
        cluster_credentials_from_vms(ssh_settings(), {ProvisionedVM{"k8s-w-1", "10.1.0.5", VMRole::worker},
                                                      ProvisionedVM{"k8s-m-1", "10.1.0.2", VMRole::master},
                                                      ProvisionedVM{"k8s-m-2", "10.1.0.3", VMRole::master}});
    ASSERT_TRUE(credentials) << credentials.error().message();
    // The template holds what all machines share; at() copies it and fills in only the address, so
    // a wrong port, user or key fails for each machine.
    NodeCredentials expected{"", 22, "ubuntu", PrivateKey{"~/.ssh/id_ed25519"}};
    auto at = [&](std::string ip) {
        auto node = expected;
        node.hostname = std::move(ip);
        return node;
    };
    EXPECT_THAT(credentials->control_plane_nodes, ElementsAre(at("10.1.0.2"), at("10.1.0.3")));
    EXPECT_THAT(credentials->worker_nodes, ElementsAre(at("10.1.0.5")));
    std::vector<std::string> texts;
    for (const auto& record : logs.records()) texts.push_back(record.text);
    // Log lines follow the input order, worker first, although the credentials are split by role.
    // The exact match also rules out further log lines.
    EXPECT_THAT(texts,
                ElementsAre("  - Worker: k8s-w-1 (10.1.0.5)", "  - Master: k8s-m-1 (10.1.0.2)",
                            "  - Master: k8s-m-2 (10.1.0.3)", "✓ Cluster credentials prepared from provisioned VMs"));

    // Masters alone are enough; workers are optional.
    auto masters_only = cluster_credentials_from_vms(ssh_settings(), {ProvisionedVM{"m", "10.1.0.2", VMRole::master}});
    ASSERT_TRUE(masters_only);
    EXPECT_TRUE(masters_only->worker_nodes.empty());
}

// The worker-only list gets past the early check for an empty list and fails after the loop,
// whereas the empty list fails before it; both must give the same message. Without SSH settings
// the same worker list must report those instead, which proves that check runs first.
TEST(ClusterCredentialsFromVms, FailsWithoutSshSettingsOrWithoutAMaster) {
    std::vector<ProvisionedVM> workers{ProvisionedVM{"w", "10.1.0.5", VMRole::worker}};
    EXPECT_EQ(cluster_credentials_from_vms(std::nullopt, workers).error().message(), "No SSH settings found");
    EXPECT_EQ(cluster_credentials_from_vms(ssh_settings(), workers).error().message(),
              "No master nodes were provisioned");
    EXPECT_EQ(cluster_credentials_from_vms(ssh_settings(), {}).error().message(), "No master nodes were provisioned");
}

TEST(ClusterCredentialsFromConfig, NeedsSshSettingsAndAK8sInstallation) {
    // The two nodes differ in address and port, so swapped lists or a port applied to both would
    // show up below.
    auto k8s = k8s_installation({node("10.0.0.1")}, {node("10.0.0.2", 2200)});
    EXPECT_EQ(cluster_credentials_from_config(std::nullopt, k8s).error().message(), "No SSH settings found");
    const std::string wrong_kind = "Cluster credentials from config require infrastructure.type == k8s_installation";
    // Neither a missing infrastructure nor one of another kind offers node lists, and both must
    // end in the same message.
    EXPECT_EQ(cluster_credentials_from_config(ssh_settings(), std::nullopt).error().message(), wrong_kind);
    EXPECT_EQ(cluster_credentials_from_config(ssh_settings(), config::Infrastructure{config::FullInstall{}})
                  .error()
                  .message(),
              wrong_kind);

    auto credentials = cluster_credentials_from_config(ssh_settings(), k8s);
    ASSERT_TRUE(credentials);
    EXPECT_THAT(credentials->control_plane_nodes,
                ElementsAre(NodeCredentials{"10.0.0.1", 22, "ubuntu", PrivateKey{"~/.ssh/id_ed25519"}}));
    EXPECT_THAT(credentials->worker_nodes,
                ElementsAre(NodeCredentials{"10.0.0.2", 2200, "ubuntu", PrivateKey{"~/.ssh/id_ed25519"}}));

    // No control-plane node is required on this path, so empty lists succeed and equal
    // default-constructed credentials.
    auto empty = cluster_credentials_from_config(ssh_settings(), k8s_installation({}, {}));
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, store::ClusterCredentials{});
}

// One context goes through three runs, each building on the state left by the one before: first
// configured nodes, then created machines, then a failure.
TEST(CreateClusterSettings, RecordsTheCredentialsPreferringCreatedMachines) {
    CreateClusterSettings step;
    auto context = context_with(ssh_settings(), k8s_installation({node("192.0.2.10")}, {}));
    ASSERT_TRUE(step.execute(context, {}));
    ASSERT_TRUE(context.state.credentials);
    EXPECT_EQ(context.state.credentials->control_plane_nodes.at(0).hostname, "192.0.2.10");

    context.state.vms = std::vector<ProvisionedVM>{{"m", "10.9.0.1", VMRole::master}};
    ASSERT_TRUE(step.execute(context, {}));
    EXPECT_EQ(context.state.credentials->control_plane_nodes.at(0).hostname, "10.9.0.1");

    // A failed run leaves the recorded credentials as they were.
    auto before = context.state.credentials;
    // Only a worker, so the conversion fails even though the configuration still lists a usable
    // control-plane node: there is no fallback to it.
    context.state.vms = std::vector<ProvisionedVM>{{"w", "10.9.0.2", VMRole::worker}};
    auto failed = step.execute(context, {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "No master nodes were provisioned");
    EXPECT_EQ(context.state.credentials, before);
}

TEST(CreateClusterSettings, ValidatesTheSshSettingsWhenAnInfrastructureNeedsThem) {
    CreateClusterSettings step;
    // With neither SSH settings nor an infrastructure there is nothing to check, so missing
    // settings are no error here.
    EXPECT_EQ(step.validate(context_with(std::nullopt, std::nullopt), {}), std::nullopt);
    {
        base::log::CaptureSink logs;
        // The infrastructure's node lists are empty, yet its mere presence makes the SSH settings
        // mandatory.
        auto errors = step.validate(context_with(std::nullopt, k8s_installation({}, {})), {});
        ASSERT_TRUE(errors);
        EXPECT_THAT(*errors, ElementsAre(config::ConfigError(config::ConfigErrorKind::missed_ssh_config)));
        ASSERT_EQ(logs.matching("No SSH settings found").size(), 1u);
        EXPECT_EQ(logs.matching("No SSH settings found")[0].level, base::log::Level::error);
    }
    // With user and key path both empty, the settings count as missing and give a single error,
    // not one per field. The context has no infrastructure, so the error comes from checking the
    // settings themselves.
    auto no_user = ssh_settings();
    no_user.user.clear();
    no_user.private_key.path.clear();
    auto errors = step.validate(context_with(no_user, std::nullopt), {});
    ASSERT_TRUE(errors);
    EXPECT_THAT(*errors, ElementsAre(config::ConfigError(config::ConfigErrorKind::missed_ssh_config)));
    // The counterpart: the key path alone is empty and the user is still set, which must pass even
    // with an infrastructure present.
    auto valid = ssh_settings();
    valid.private_key.path.clear();
    EXPECT_EQ(step.validate(context_with(valid, k8s_installation({}, {})), {}), std::nullopt);
}

TEST(CreateClusterSettings, FingerprintFollowsInfrastructureAndSshSettingsOnly) {
    CreateClusterSettings step;
    auto context = context_with(ssh_settings(), k8s_installation({node("10.0.0.1")}, {}));
    auto original = step.fingerprint(context);
    // Pins the fingerprint to the shared function and its two inputs, so the step cannot mix in
    // something of its own unnoticed.
    EXPECT_EQ(original, vm_provisioning_fingerprint(context.config.infrastructure, context.config.settings.ssh));

    // Recorded machines change which source execute uses, but must not change the fingerprint.
    context.state.vms = std::vector<ProvisionedVM>{{"m", "10.9.0.1", VMRole::master}};
    EXPECT_EQ(step.fingerprint(context), original);

    // Each variant differs from the first context in exactly one value, here the node's port and
    // below the SSH user, so a differing fingerprint can only come from that value.
    auto other_port = context_with(ssh_settings(), k8s_installation({node("10.0.0.1", 2222)}, {}));
    EXPECT_NE(step.fingerprint(other_port), original);
    auto other_user = ssh_settings();
    other_user.user = "admin";
    EXPECT_NE(step.fingerprint(context_with(other_user, k8s_installation({node("10.0.0.1")}, {}))), original);
}

}  // namespace
}  // namespace installer_commons::engine::kubernetes_provisioning
