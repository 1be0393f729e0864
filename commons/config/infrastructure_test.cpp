/*
 * Checks the infrastructure section by way of whole configurations: a test builds YAML text, reads
 * it with the shared support functions, and compares the records, the error message or the text
 * written back. Failures sit in one table, while the other tests cover defaults, the password
 * taken from the environment, accepted value forms and absent values. Several tests read the
 * written document again and expect an equal configuration, so reader and writer must change
 * together. Some expected texts run on past the section to the top-level keys after it, so a
 * change to those keys shows up here too.
 */
#include "commons/config/infrastructure.h"

#include <gtest/gtest.h>

#include "commons/config/config_test_support.h"

namespace installer_commons::config {
namespace {

using namespace test_support;

// The lower-case hyphenated form expected from to_string. The two values differ in a single digit,
// the last of the first group, so swapping the network and image fields would fail a comparison.
constexpr const char* network = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
constexpr const char* image = "6ba7b811-9dad-11d1-80b4-00c04fd430c8";

// Builds a complete full_install section around the parts a test varies. vm_config lands on the
// same line as its key, so it must be a one-line value such as "{}", and an empty string makes it
// null. credentials_extra follows the last credentials key, so its lines need four spaces of
// indent and a closing newline.
std::string full_install(std::string_view vm_config, std::string_view credentials_extra = "",
                         std::string_view provider = "virtuozzo") {
    return "infrastructure:\n"
           "  type: full_install\n"
           "  vm_config: " +
           std::string(vm_config) +
           "\n"
           "  provider_credentials:\n"
           "    provider: " +
           std::string(provider) +
           "\n"
           "    auth_url: https://identity.example/v3\n"
           "    username: operator\n"
           "    domain_name: Default\n"
           "    tenant_name: project\n"
           "    network_name: private\n"
           "    network_uuid: 6ba7b810-9dad-11d1-80b4-00c04fd430c8\n"
           "    image_uuid: 6ba7b811-9dad-11d1-80b4-00c04fd430c8\n" +
           std::string(credentials_extra);
}

// Both accessors throw when the section is absent or of the other kind, which fails the test
// without a separate check. They return a reference into the configuration, so a temporary one may
// be used only within the same expression.
const FullInstall& full(const Config& config) { return std::get<FullInstall>(config.infrastructure.value()); }
const K8sInstallation& k8s(const Config& config) { return std::get<K8sInstallation>(config.infrastructure.value()); }

// Pins the exact wording of read errors. Many sections break one rule and are otherwise
// incomplete, which also fixes the order of checks: a tenant_name of 12345 is reported as a wrong
// type although later required keys are missing.
TEST(Infrastructure, ReadFailures) {
    struct Case {
        std::string section;
        std::string message;
    };
    // Ends after the type line, so each case that uses it adds its own lines with the two-space
    // indent of the section's keys.
    const std::string cluster = "infrastructure:\n  type: k8s_installation\n";
    // Grouped from the outside in: the section and its type, vm_config, the provider and its
    // account, then the cluster and its machines. The case with kubernetes_cluster shows that the
    // usual spelling is passed over as an unknown key, so the required kuberenetes_cluster is
    // reported missing.
    const Case cases[] = {
        {"infrastructure: 5\n", "invalid type: integer `5`, expected internally tagged enum Infrastructure"},
        {"infrastructure: {}\n", "missing field `type`"},
        {"infrastructure: {type: full_install, type: full_install}\n", "duplicate field `type`"},
        {"infrastructure: {type: bare_metal}\n",
         "unknown variant `bare_metal`, expected `full_install` or `k8s_installation`"},
        {"infrastructure: {type: Full_Install}\n",
         "unknown variant `Full_Install`, expected `full_install` or `k8s_installation`"},
        {"infrastructure:\n  type: full_install\n", "missing field `vm_config`"},
        {"infrastructure:\n  type: full_install\n  vm_config: {}\n", "missing field `provider_credentials`"},
        {full_install(""), "invalid type: unit value, expected struct VMConfig"},
        {full_install("~"), "invalid type: unit value, expected struct VMConfig"},
        {full_install("{master_count: -1}"), "invalid value: integer `-1`, expected usize"},
        {full_install("{master_count: '3'}"), "invalid type: string \"3\", expected usize"},
        {full_install("{master_count: 1.5}"), "invalid type: floating point `1.5`, expected usize"},
        {full_install("{master_flavor: 12}"), "invalid type: integer `12`, expected a string"},
        {full_install("{vm_name_prefix: ~}"), "invalid type: unit value, expected a string"},
        {full_install("{worker_count: 1, worker_count: 2}"), "duplicate field `worker_count`"},
        {full_install("{}", "", "gcp"), "unknown variant `gcp`, expected `openstack` or `virtuozzo`"},
        {full_install("{}", "    provider: virtuozzo\n"), "duplicate field `provider`"},
        {"infrastructure:\n  type: full_install\n  vm_config: {}\n  provider_credentials:\n",
         "invalid type: unit value, expected internally tagged enum Provider"},
        {"infrastructure:\n  type: full_install\n  vm_config: {}\n  provider_credentials: {auth_url: x}\n",
         "missing field `provider`"},
        {"infrastructure:\n  type: full_install\n  vm_config: {}\n  provider_credentials:\n    provider: openstack\n"
         "    auth_url: a\n    username: u\n    domain_name: d\n    tenant_name: t\n"
         "    network_uuid: 6ba7b810-9dad-11d1-80b4-00c04fd430c8\n    image_uuid: 6ba7b811-9dad-11d1-80b4-00c04fd430c8\n",
         "missing field `network_name`"},
        {"infrastructure:\n  type: full_install\n  vm_config: {}\n  provider_credentials:\n    provider: openstack\n"
         "    auth_url: a\n    username: u\n    domain_name: d\n    tenant_name: 12345\n",
         "invalid type: integer `12345`, expected a string"},
        {"infrastructure:\n  type: full_install\n  vm_config: {}\n  provider_credentials:\n    provider: openstack\n"
         "    network_uuid: not-a-uuid\n",
         "UUID parsing failed: "},
        {"infrastructure:\n  type: full_install\n  vm_config: {}\n  provider_credentials:\n    provider: openstack\n"
         "    image_uuid: [x]\n",
         "invalid type: sequence, expected a formatted UUID string"},
        {cluster + "  kubernetes_cluster: {}\n", "missing field `kuberenetes_cluster`"},
        {cluster + "  kuberenetes_cluster:\n", "invalid type: unit value, expected struct KubernetesClusterConfig"},
        {cluster + "  kuberenetes_cluster: {control_plane_nodes: }\n", "invalid type: unit value, expected a sequence"},
        {cluster + "  kuberenetes_cluster: {worker_nodes: {}}\n", "invalid type: map, expected a sequence"},
        {cluster + "  kuberenetes_cluster: {worker_nodes: [{ssh_port: 22}]}\n", "missing field `hostname`"},
        {cluster + "  kuberenetes_cluster: {worker_nodes: [x]}\n",
         "invalid type: string \"x\", expected struct KubernetesProvisioningNodeConfig"},
        {cluster + "  kuberenetes_cluster: {worker_nodes: [{hostname: h, ssh_port: 70000}]}\n",
         "invalid value: integer `70000`, expected u16"},
        {cluster + "  kuberenetes_cluster: {worker_nodes: [{hostname: h, ssh_port: -1}]}\n",
         "invalid value: integer `-1`, expected u16"},
        {cluster + "  kuberenetes_cluster: {worker_nodes: [{hostname: h, ssh_port: '22'}]}\n",
         "invalid type: string \"22\", expected u16"},
        {cluster + "  kuberenetes_cluster: {worker_nodes: [{hostname: true}]}\n",
         "invalid type: boolean `true`, expected a string"},
        {cluster + "  kuberenetes_cluster: {worker_nodes: [{hostname: h, ssh_user: 5}]}\n",
         "invalid type: integer `5`, expected a string"},
    };
    for (const Case& c : cases) {
        const std::string message = read_message(c.section);
        // An expected message ending in a colon and a space is compared as a prefix, because the
        // rest is detail this test does not fix; the UUID case is the one that uses it. The other
        // messages must match in full.
        if (c.message.ends_with(": ")) EXPECT_TRUE(message.starts_with(c.message)) << c.section << message;
        else EXPECT_EQ(message, c.message) << c.section;
    }
}

// A missing key, a key without a value and an explicit null all read as no infrastructure, and all
// three are written back as the same explicit null.
TEST(Infrastructure, AbsentOrNullIsNoInfrastructure) {
    for (const char* section : {"", "infrastructure:\n", "infrastructure: ~\n"}) {
        Config config = read_section(section);
        EXPECT_FALSE(config.infrastructure) << section;
        EXPECT_EQ(written_from(write_document(config), "infrastructure"),
                  "infrastructure: null\nproducts: null\ncert_manager: null\nplatform_core: null\n");
    }
}

TEST(Infrastructure, VmConfigDefaultsApplyPerMissingKey) {
    EXPECT_EQ(full(read_section(full_install("{}"))).vm_config, VMConfig{});
    // Spells the defaults out as literals. The comparison above holds whatever the defaults are,
    // so this line is the one that fails when a default is changed.
    EXPECT_EQ(VMConfig{}, (VMConfig{3, 2, "va-2-8", "va-8-16", "k8s"}));
    // Starts from the defaults and changes one member, which shows that giving worker_count leaves
    // the other four values alone.
    VMConfig workers;
    workers.worker_count = 4;
    EXPECT_EQ(full(read_section(full_install("{worker_count: 4}"))).vm_config, workers);
}

// Follows the password from the environment into the record and checks that it reaches neither the
// written document nor the debug text.
TEST(Infrastructure, FullInstallIsWrittenWithoutThePassword) {
    // The document below carries a password key of its own with a different value, so the test can
    // tell which source was used: the record must hold the environment's value.
    const base::Environment environment{{"VIRTUOZZO_PASSWORD", "cloud-secret"}};
    Config config =
        read_section(full_install("{master_count: 1}", "    password: in-document\n", "openstack"), environment);
    const OpenStackConfig& openstack = full(config).provider_credentials.virtuozzo;
    EXPECT_EQ(openstack.password.expose(), "cloud-secret");
    EXPECT_EQ(openstack.tenant_name, "project");
    const std::string text = write_document(config);
    EXPECT_EQ(written_from(text, "infrastructure"),
              "infrastructure:\n"
              "  type: full_install\n"
              "  vm_config:\n"
              "    master_count: 1\n"
              "    worker_count: 2\n"
              "    master_flavor: va-2-8\n"
              "    worker_flavor: va-8-16\n"
              "    vm_name_prefix: k8s\n"
              "  provider_credentials:\n"
              "    provider: virtuozzo\n"
              "    auth_url: https://identity.example/v3\n"
              "    username: operator\n"
              "    domain_name: Default\n"
              "    tenant_name: project\n"
              "    network_name: private\n"
              "    network_uuid: 6ba7b810-9dad-11d1-80b4-00c04fd430c8\n"
              "    image_uuid: 6ba7b811-9dad-11d1-80b4-00c04fd430c8\n"
              "products: null\n"
              "cert_manager: null\n"
              "platform_core: null\n");
    // The two searches cover both sources: the environment's password must not leak into the
    // document, and the ignored password key must not be carried over from the input.
    EXPECT_EQ(text.find("cloud-secret"), std::string::npos);
    EXPECT_EQ(text.find("in-document"), std::string::npos);
    // The same environment has to be passed again. The text holds no password, so without it the
    // record would read back with an empty one and compare unequal.
    EXPECT_EQ(read_document(text, environment), config);

    const std::string debug = to_debug(openstack);
    EXPECT_EQ(debug.find("cloud-secret"), std::string::npos);
    EXPECT_EQ(debug,
              "OpenStackConfig { auth_url: \"https://identity.example/v3\", username: \"operator\", "
              "password: SecretText([REDACTED]), domain_name: \"Default\", tenant_name: \"project\", "
              "network_name: \"private\", network_uuid: 6ba7b810-9dad-11d1-80b4-00c04fd430c8, "
              "image_uuid: 6ba7b811-9dad-11d1-80b4-00c04fd430c8 }");
    EXPECT_EQ(to_debug(full(config).vm_config),
              "VMConfig { master_count: 1, worker_count: 2, master_flavor: \"va-2-8\", worker_flavor: \"va-8-16\", "
              "vm_name_prefix: \"k8s\" }");
}

// An unset variable is not a read error: the section still loads and the password is just empty,
// so a consumer that needs one has to check for itself.
TEST(Infrastructure, MissingCloudPasswordReadsAsEmpty) {
    EXPECT_TRUE(full(read_section(full_install("{}"))).provider_credentials.virtuozzo.password.empty());
}

// The type key comes last here, after the keys whose meaning depends on it, so this also checks
// that the kind is found wherever it stands. One UUID is in braces and upper case, the other has
// the urn:uuid: prefix, and both must come back in the plain lower-case form.
TEST(Infrastructure, UuidFormsAndQuotedTexts) {
    Config config =
        read_document(document_with("infrastructure:\n"
                                    "  vm_config: {}\n"
                                    "  provider_credentials:\n"
                                    "    provider: openstack\n"
                                    "    auth_url: a\n"
                                    "    username: u\n"
                                    "    domain_name: d\n"
                                    "    tenant_name: '12345'\n"
                                    "    network_name: \"true\"\n"
                                    "    network_uuid: '{6BA7B810-9DAD-11D1-80B4-00C04FD430C8}'\n"
                                    "    image_uuid: urn:uuid:6ba7b811-9dad-11d1-80b4-00c04fd430c8\n"
                                    "  type: full_install\n"));
    const OpenStackConfig& openstack = full(config).provider_credentials.virtuozzo;
    EXPECT_EQ(openstack.tenant_name, "12345");
    EXPECT_EQ(openstack.network_name, "true");
    EXPECT_EQ(openstack.network_uuid.to_string(), network);
    EXPECT_EQ(openstack.image_uuid.to_string(), image);
    const std::string text = write_document(config);
    // The quotes must survive writing. Plain 12345 or true would resolve to an integer or a
    // boolean, which the strictly typed section refuses as text, so the document could not be read
    // back.
    EXPECT_NE(text.find("    tenant_name: '12345'\n    network_name: 'true'\n"), std::string::npos) << text;
    EXPECT_EQ(read_document(text), config);
}

// Covers the three ways a machine's setting can be absent: the key left out, a tilde and the word
// null. No default is put in for the port, user or key at this stage.
TEST(Infrastructure, ExistingMachinesKeepAbsentValuesAbsent) {
    Config config = read_section(
        "infrastructure:\n"
        "  type: k8s_installation\n"
        "  kuberenetes_cluster:\n"
        "    control_plane_nodes:\n"
        "    - hostname: 10.0.0.1\n"
        "    worker_nodes:\n"
        "    - {hostname: w1, ssh_port: 2222, ssh_user: ubuntu, authentication: C:\\keys\\w1}\n"
        "    - {hostname: w2, ssh_port: ~, ssh_user: null}\n");
    const KubernetesClusterConfig& cluster = k8s(config).kuberenetes_cluster;
    // ASSERT_EQ ends the test on a wrong size, so the indexing that follows cannot go outside the
    // vector.
    ASSERT_EQ(cluster.control_plane_nodes.size(), 1u);
    EXPECT_EQ(cluster.control_plane_nodes[0], (KubernetesProvisioningNodeConfig{"10.0.0.1", {}, {}, {}}));
    ASSERT_EQ(cluster.worker_nodes.size(), 2u);
    // The doubled backslashes are C++ escapes. The YAML holds single ones in an unquoted value,
    // where a backslash has no special meaning, so the path must come through unchanged and be
    // written without quotes.
    EXPECT_EQ(cluster.worker_nodes[0], (KubernetesProvisioningNodeConfig{"w1", 2222, "ubuntu", "C:\\keys\\w1"}));
    EXPECT_EQ(cluster.worker_nodes[1], (KubernetesProvisioningNodeConfig{"w2", {}, {}, {}}));
    const std::string text = write_document(config);
    // The settings absent from the input show up as nulls in the output, and the round trip below
    // proves that those nulls read back as absent.
    EXPECT_EQ(written_from(text, "infrastructure"),
              "infrastructure:\n"
              "  type: k8s_installation\n"
              "  kuberenetes_cluster:\n"
              "    control_plane_nodes:\n"
              "    - hostname: 10.0.0.1\n"
              "      ssh_port: null\n"
              "      ssh_user: null\n"
              "      authentication: null\n"
              "    worker_nodes:\n"
              "    - hostname: w1\n"
              "      ssh_port: 2222\n"
              "      ssh_user: ubuntu\n"
              "      authentication: C:\\keys\\w1\n"
              "    - hostname: w2\n"
              "      ssh_port: null\n"
              "      ssh_user: null\n"
              "      authentication: null\n"
              "products: null\n"
              "cert_manager: null\n"
              "platform_core: null\n");
    EXPECT_EQ(read_document(text), config);

    // An empty mapping is a valid cluster, unlike a null one, which the failure table expects to
    // be refused. Both lists are written as [] because a null list could not be read back.
    Config empty = read_section("infrastructure: {type: k8s_installation, kuberenetes_cluster: {}}\n");
    EXPECT_EQ(k8s(empty).kuberenetes_cluster, KubernetesClusterConfig{});
    EXPECT_NE(write_document(empty).find("    control_plane_nodes: []\n    worker_nodes: []\n"), std::string::npos);
}

}  // namespace
}  // namespace installer_commons::config
