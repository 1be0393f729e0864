/*
 * Pins the fingerprint encoding at two levels and checks which changes of the configuration show
 * in it. The byte tests read what the hasher was fed before it is finished, and the golden test
 * compares finished fingerprints, so a change of the encoding fails here. The remaining tests
 * compare pairs of configurations that differ in a few chosen fields. The input comes from the
 * small functions at the top, whose fixed values are part of the expected results.
 */
#include "commons/engine/core/config_fingerprint.h"

#include "commons/base/hashing.h"

#include <gtest/gtest.h>

namespace installer_commons::engine {
namespace {

base::Uuid uuid(std::string_view text) { return base::Uuid::parse(text).value(); }

// The password is the one value a caller can vary. The VM settings are left at their defaults, so
// a changed default breaks the expected bytes and digests below even when the encoding is
// untouched.
config::Infrastructure full_install(std::string_view cloud_password = "cloud-secret") {
    config::FullInstall full;  // the VM defaults: 3, 2, va-2-8, va-8-16, k8s
    auto& cloud = full.provider_credentials.virtuozzo;
    cloud.auth_url = "https://keystone.example:5000/v3";
    cloud.username = "ops";
    cloud.password = base::SecretText(cloud_password);
    cloud.domain_name = "Default";
    cloud.tenant_name = "platform";
    cloud.network_name = "internal";
    cloud.network_uuid = uuid("00112233-4455-6677-8899-aabbccddeeff");
    cloud.image_uuid = uuid("0f0e0d0c-0b0a-0908-0706-050403020100");
    return full;
}

config::KubernetesProvisioningNodeConfig node(std::string hostname, std::optional<std::uint16_t> port = {},
                                              std::optional<std::string> user = {},
                                              std::optional<std::string> key = {}) {
    return {.hostname = std::move(hostname),
            .ssh_port = port,
            .ssh_user = std::move(user),
            .authentication = std::move(key)};
}

// One node has every field set and the other only a hostname, so both forms of each optional field
// are covered.
config::Infrastructure existing_machines() {
    config::K8sInstallation installation;
    installation.kuberenetes_cluster.control_plane_nodes = {node("10.0.0.1", 22, "ubuntu", R"(C:\keys\node)")};
    installation.kuberenetes_cluster.worker_nodes = {node("10.0.0.2")};
    return installation;
}

// A nullopt passphrase leaves the field absent, while an empty string sets it to an empty secret;
// the passphrase test relies on the difference.
config::SshConfig ssh(std::string private_key = R"(C:\keys\id)", std::optional<std::string> passphrase = "pass") {
    return {.user = "ubuntu",
            .public_key = {""},
            .private_key = {std::move(private_key)},
            .private_key_password = passphrase ? std::optional(base::SecretText(*passphrase)) : std::nullopt};
}

config::KubernetesCluster cluster(config::KubernetesAuthMethod method) {
    return {.name = "prod", .server_url = "https://10.0.0.1:6443", .auth_method = std::move(method)};
}

config::KubernetesCluster kubeconfig_file(std::string path = R"(C:\Users\op\.kube\config)") {
    return cluster(config::KubeconfigFile{.path = std::move(path), .context = "prod"});
}

// Numbers are little-endian: the master count 3 reads 03 and then seven zero bytes. Each text is
// its characters followed by ff, so va-2-8 is 76612d322d38ff.
TEST(ConfigFingerprint, InfrastructureBytes) {
    FingerprintHasher full;
    hash_infrastructure(full, full_install());
    // Kind index 0 in EIGHT bytes, counts, texts, then the two UUIDs; no password.
    EXPECT_EQ(base::to_hex(full.bytes()),
              "0000000000000000"
              "0300000000000000"
              "0200000000000000"
              "76612d322d38ff"
              "76612d382d3136ff"
              "6b3873ff"
              "68747470733a2f2f6b657973746f6e652e6578616d706c653a353030302f7633ff"
              "6f7073ff"
              "44656661756c74ff"
              "706c6174666f726dff"
              "696e7465726e616cff"
              "00112233445566778899aabbccddeeff"
              "0f0e0d0c0b0a09080706050403020100");

    // An optional field is an eight-byte tag, 1 or 0, followed by the value when there is one.
    // Port 22 is 0x16, hence the tag and then 1600 in two bytes; the worker's three absent fields
    // are 24 zero bytes.
    FingerprintHasher existing;
    hash_infrastructure(existing, existing_machines());
    EXPECT_EQ(base::to_hex(existing.bytes()),
              "0100000000000000"
              "0100000000000000"  // one control-plane node
              "31302e302e302e31ff"
              "0100000000000000"
              "1600"
              "0100000000000000"
              "7562756e7475ff"
              "0100000000000000"
              "433a5c6b6579735c6e6f6465ff"
              "0100000000000000"  // one worker
              "31302e302e302e32ff"
              "0000000000000000"
              "0000000000000000"
              "0000000000000000");
}

// The path appears as the pieces C, Users, op, .kube and config with no separator characters
// between them, so the slash style leaves no trace in the bytes. The context follows as a tag and
// a text.
TEST(ConfigFingerprint, KubernetesClusterBytes) {
    FingerprintHasher file;
    hash_kubernetes_cluster(file, kubeconfig_file());
    // Auth method kind in ONE byte (00), then the path by the path rule.
    EXPECT_EQ(base::to_hex(file.bytes()),
              "70726f64ff"
              "68747470733a2f2f31302e302e302e313a36343433ff"
              "00"
              "0500000000000000"
              "43"
              "5573657273"
              "6f70"
              "2e6b756265"
              "636f6e666967"
              "01000000000000dd"
              "0100000000000000"
              "70726f64ff");
}

// The first three cases have no sections. The vm and kubeconfig results are equal because both
// write two absence tags and nothing else; the k8s result differs because it writes only one.
TEST(ConfigFingerprint, GoldenStepFingerprints) {
    EXPECT_EQ(vm_provisioning_fingerprint(std::nullopt, std::nullopt),
              "374708fff7719dd5979ec875d56cd2286f6d3cf7ec317a3b25632aab28ec37bb");
    EXPECT_EQ(kubernetes_provisioning_fingerprint(std::nullopt),
              "af5570f5a1810b7af78caf4bc70a660f0df51e42baf91d4de5b2328de0e83dfc");
    EXPECT_EQ(kubeconfig_setup_fingerprint(std::nullopt, std::nullopt),
              "374708fff7719dd5979ec875d56cd2286f6d3cf7ec317a3b25632aab28ec37bb");
    // No test here spells out the bytes of the SSH settings, so this digest is what pins their
    // order and encoding.
    EXPECT_EQ(vm_provisioning_fingerprint(full_install(), ssh()),
              "b503b2b3a1235e0fe7ec955005e3bfba7eac7f682fce5a64b1c384814ccdb058");
    EXPECT_EQ(kubernetes_provisioning_fingerprint(existing_machines()),
              "2d11a95f0abb04cacaf359fbf525a57578a2d4226a78fba5927292fde6c4a10f");
    EXPECT_EQ(kubeconfig_setup_fingerprint(existing_machines(), std::nullopt),
              "3fba40fbadacac65214c47972041636ce5cc9e003fc354de294cfb690052abca");
    EXPECT_EQ(kubeconfig_setup_fingerprint(std::nullopt, kubeconfig_file()),
              "e939fc7a03183a14e81f78aca6f427a6f057020748ae5d32529457ce23d6354f");
    // The method's server URL differs from the cluster's own, and both are fed; the token's text
    // has no effect on the digest.
    EXPECT_EQ(kubeconfig_setup_fingerprint(std::nullopt,
                                           cluster(config::ServiceAccountToken{.server_url = "https://api.example:6443",
                                                                               .token = base::SecretText("token-a")})),
              "2b2999951a29a892a80bf5ba0adad53298321d905b24d562b6b02a590008a1da");
    EXPECT_EQ(kubeconfig_setup_fingerprint(
                  std::nullopt,
                  cluster(config::ClientCertificate{
                      .server_url = "https://api.example:6443", .client_cert = "a.crt", .client_key = "a.key"})),
              "ab46bb8b9e5b424714c19d68b46105203bbdc55c6e486b9a61239652f9e065fc");
}

// Covers the cloud password, the service account token, and the client certificate and key. The
// SSH key passphrase is fed, as the next test shows.
TEST(ConfigFingerprint, SecretsAreNeverFed) {
    EXPECT_EQ(vm_provisioning_fingerprint(full_install("one"), ssh()),
              vm_provisioning_fingerprint(full_install("two"), ssh()));
    EXPECT_EQ(kubeconfig_setup_fingerprint(full_install("one"), std::nullopt),
              kubeconfig_setup_fingerprint(full_install("two"), std::nullopt));
    auto token = [](std::string value, std::string server) {
        return cluster(
            config::ServiceAccountToken{.server_url = std::move(server), .token = base::SecretText(std::move(value))});
    };
    EXPECT_EQ(kubeconfig_setup_fingerprint(std::nullopt, token("a", "https://s")),
              kubeconfig_setup_fingerprint(std::nullopt, token("b", "https://s")));
    // The counterpart: a different server URL does change the result, so the equality above does
    // not come from skipping the auth method altogether.
    EXPECT_NE(kubeconfig_setup_fingerprint(std::nullopt, token("a", "https://s")),
              kubeconfig_setup_fingerprint(std::nullopt, token("a", "https://t")));
    auto certificate = [](std::string cert, std::string key) {
        return cluster(config::ClientCertificate{
            .server_url = "https://s", .client_cert = std::move(cert), .client_key = std::move(key)});
    };
    EXPECT_EQ(kubeconfig_setup_fingerprint(std::nullopt, certificate("a", "b")),
              kubeconfig_setup_fingerprint(std::nullopt, certificate("c", "d")));
}

// Only the vm fingerprint is compared, because the other two step functions take no SSH settings.
TEST(ConfigFingerprint, PassphraseChangesOnlyTheVmStep) {
    EXPECT_NE(vm_provisioning_fingerprint(full_install(), ssh(R"(C:\keys\id)", "one")),
              vm_provisioning_fingerprint(full_install(), ssh(R"(C:\keys\id)", "two")));
    EXPECT_NE(vm_provisioning_fingerprint(full_install(), ssh(R"(C:\keys\id)", "")),
              vm_provisioning_fingerprint(full_install(), ssh(R"(C:\keys\id)", std::nullopt)));
}

// The path rule ignores the drive letter's case, the slash style, doubled separators and "."
// components.
TEST(ConfigFingerprint, PathSpellingsDoNotChangeFingerprints) {
    const auto expected = vm_provisioning_fingerprint(full_install(), ssh(R"(C:\keys\id)"));
    for (std::string spelling : {"c:/keys/./id", R"(C:\keys\\id)", "C:/keys/id"}) {
        EXPECT_EQ(vm_provisioning_fingerprint(full_install(), ssh(spelling)), expected) << spelling;
    }
    // The case of a folder name still counts: Keys and keys are different paths.
    EXPECT_NE(vm_provisioning_fingerprint(full_install(), ssh(R"(C:\Keys\id)")), expected);
    EXPECT_EQ(kubeconfig_setup_fingerprint(std::nullopt, kubeconfig_file("c:/Users/op/.kube/./config")),
              kubeconfig_setup_fingerprint(std::nullopt, kubeconfig_file()));
}

TEST(ConfigFingerprint, NodeOrderAndExplicitPortsCount) {
    config::K8sInstallation two_nodes;
    two_nodes.kuberenetes_cluster.control_plane_nodes = {node("a"), node("b")};
    config::K8sInstallation swapped;
    swapped.kuberenetes_cluster.control_plane_nodes = {node("b"), node("a")};
    EXPECT_NE(kubernetes_provisioning_fingerprint(two_nodes), kubernetes_provisioning_fingerprint(swapped));

    config::K8sInstallation explicit_port;
    explicit_port.kuberenetes_cluster.control_plane_nodes = {node("a", 22), node("b")};
    // Nothing fills in a default port before hashing, so leaving the port out is not the same as
    // writing 22.
    EXPECT_NE(kubernetes_provisioning_fingerprint(two_nodes), kubernetes_provisioning_fingerprint(explicit_port));

    // The same node as a worker instead of a control-plane node.
    config::K8sInstallation as_worker;
    // Both configurations hold a and then b, and only the counts tell them apart: two_nodes feeds
    // 2, a, b, 0 and as_worker feeds 1, a, 1, b.
    as_worker.kuberenetes_cluster.control_plane_nodes = {node("a")};
    as_worker.kuberenetes_cluster.worker_nodes = {node("b")};
    EXPECT_NE(kubernetes_provisioning_fingerprint(two_nodes), kubernetes_provisioning_fingerprint(as_worker));
}

}  // namespace
}  // namespace installer_commons::engine
