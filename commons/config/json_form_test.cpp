/*
 * Checks the JSON form of the installer configuration in both directions: which documents are
 * read, which message a refused one gives, and what text is written back. Small helpers parse a
 * text and run Config::deserialize_json, or run serialize_json on a Config, and reduce the outcome
 * to a plain value; the tests feed tables and literals through them. Passwords that come from the
 * environment are supplied as a base::Environment argument. Written text is compared literally, so
 * key order and null members are part of what the tests fix.
 */
#include "commons/config/json_form.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commons/config/config.h"
#include "commons/config/config_test_support.h"

namespace installer_commons::config {
namespace {

using nlohmann::json;

// A minimal document around `members` (top-level members after settings).
std::string doc(std::string_view members = "") {
    // The literal leaves the outer object open, and the return below closes it. `members` is
    // spliced in as raw text without a leading comma: "products":5 gives
    // {"settings":{"name":"","env":""},"products":5}. It must be valid JSON, since json::parse
    // throws on a syntax error and the test would then end with an exception instead of a message.
    std::string text = R"({"settings":{"name":"","env":""})";
    if (!members.empty()) text += "," + std::string(members);
    return text + "}";
}

// Gives "(read)" on success, so a row that expects an error shows plainly that the document was
// accepted. The environment is empty, which keeps the result dependent on the text alone.
std::string read_json_message(const std::string& text) {
    auto config = Config::deserialize_json(json::parse(text), base::Environment{});
    return config ? "(read)" : config.error().text();
}

// For documents that must read. A failure is recorded with the text and its message, and the
// caller then continues with a default Config. EXPECT_TRUE is needed here because the ASSERT
// macros return without a value and do not compile in a function that returns one. Callers that go
// on to dereference an optional section should assert that it is there first.
Config read_json(const std::string& text, const base::Environment& environment = {}) {
    auto config = Config::deserialize_json(json::parse(text), environment);
    EXPECT_TRUE(config) << text << "\n" << (config ? "" : config.error().text());
    return config.value_or(Config{});
}

// The writing counterpart of read_json: a failure is recorded with its full error chain and yields
// an empty string, in which later searches find nothing.
std::string write_json(const Config& config) {
    auto text = config.serialize_json();
    EXPECT_TRUE(text) << (text ? "" : text.error().chained_text());
    return text.value_or("");
}

struct JsonCase {
    std::string text;
    std::string message;
};

// Streaming the input text names the failing row, and EXPECT_EQ lets the remaining rows run after
// a mismatch.
void expect_messages(std::span<const JsonCase> cases) {
    for (const JsonCase& c : cases) EXPECT_EQ(read_json_message(c.text), c.message) << c.text;
}

// The lowercase hyphenated spelling is the one ids are written in, so tests that read other
// spellings of this id compare their output with this constant.
constexpr const char* uuid = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// Each row pairs a document with the one error it must give. As reading stops at the first error,
// a row that aims at a later field has to supply valid values for what is checked before it; this
// is why the ssh rows grow by one member at a time, from missing `user` to missing `public_key` to
// missing `private_key`.
TEST(ConfigJsonForm, DocumentAndSettingsFailures) {
    // The two length messages tell a short array from a long one. [""] for settings supplies name
    // but no env, so reading fails at length 1 against 7 fields. The array of seven elements fills
    // all six document fields, and its extra 1 makes it length 7 with "expected fewer elements in
    // array". A short array fails only when a required field is missing: [["",""]] is read further
    // below.
    const JsonCase cases[] = {
        {"null", "invalid type: null, expected struct Config"},
        {"5", "invalid type: integer `5`, expected struct Config"},
        {"{}", "missing field `settings`"},
        {"[]", "invalid length 0, expected struct Config with 6 elements"},
        {R"([{"name":"","env":""},[],null,null,null,null,1])", "invalid length 7, expected fewer elements in array"},
        {R"({"settings":{}})", "missing field `name`"},
        {R"({"settings":{"name":""}})", "missing field `env`"},
        // Members are read in key order before missing keys are looked for.
        {R"({"settings":{"env":5}})", "invalid type: integer `5`, expected a string"},
        {R"({"settings":{"name":null,"env":""}})", "invalid type: null, expected a string"},
        {R"({"settings":"x"})", "invalid type: string \"x\", expected struct Settings"},
        {R"({"settings":[""]})", "invalid length 1, expected struct Settings with 7 elements"},
        {doc(R"("install_steps":null)"), "invalid type: null, expected a sequence"},
        {doc(R"("install_steps":["VM"])"), "unknown variant `VM`, expected one of `vm`, `k8s`, `kubeconfig`, `bundle`"},
        {doc(R"("install_steps":[{"vm":null,"k8s":null}])"), "invalid value: map, expected map with a single key"},
        {doc(R"("install_steps":[{}])"), "invalid value: map, expected map with a single key"},
        {doc(R"("install_steps":[{"vm":{}}])"), "invalid type: map, expected unit"},
        {doc(R"("install_steps":[3])"), "invalid type: integer `3`, expected string or map"},
        {R"({"settings":{"name":"","env":"","harbor":{"username":"u"}}})", "missing field `url`"},
        {R"({"settings":{"name":"","env":"","harbor":{"url":"h"}}})", "missing field `username`"},
        {R"({"settings":{"name":"","env":"","ssh":{}}})", "missing field `user`"},
        {R"({"settings":{"name":"","env":"","ssh":{"user":"u"}}})", "missing field `public_key`"},
        {R"({"settings":{"name":"","env":"","ssh":{"user":"u","public_key":{"path":""}}}})",
         "missing field `private_key`"},
        {R"({"settings":{"name":"","env":"","ssh":{"user":"u","public_key":{},"private_key":{"path":""}}}})",
         "missing field `path`"},
        {R"({"settings":{"name":"","env":"","ssh":{"user":"u","public_key":{"path":""},"private_key":"k"}}})",
         "invalid type: string \"k\", expected struct PublicKeyConfig"},
        {R"({"settings":{"name":"","env":"","ssh":{"user":"u","public_key":{"path":1},"private_key":{"path":""}}}})",
         "invalid type: integer `1`, expected path string"},
        {R"({"settings":{"name":"","env":"","ssh":{"user":"u","public_key":[],"private_key":{"path":""}}}})",
         "invalid length 0, expected struct PublicKeyConfig with 1 element"},
        {R"({"settings":{"name":"","env":"","global":{"hostname":null}}})", "invalid type: null, expected a string"},
        {R"({"settings":{"name":"","env":"","kube_config":{}}})", "missing field `name`"},
        {R"({"settings":{"name":"","env":"","kube_config":{"name":"c","server_url":"s"}}})",
         "missing field `auth_method`"},
        {R"({"settings":{"name":"","env":"","kube_config":{"name":"c","server_url":"s","auth_method":"KubeconfigFile"}}})",
         "invalid type: unit variant, expected struct variant"},
        {R"({"settings":{"name":"","env":"","kube_config":{"name":"c","server_url":"s","auth_method":"Token"}}})",
         "unknown variant `Token`, expected one of `KubeconfigFile`, `ServiceAccountToken`, `ClientCertificate`"},
        {R"({"settings":{"name":"","env":"","kube_config":{"name":"c","server_url":"s","auth_method":{"KubeconfigFile":["p"]}}}})",
         "invalid type: sequence, expected struct variant"},
        {R"({"settings":{"name":"","env":"","kube_config":{"name":"c","server_url":"s","auth_method":{"ServiceAccountToken":{"server_url":"s"}}}}})",
         "missing field `token`"},
        {R"({"settings":{"name":"","env":"","kube_config":{"name":"c","server_url":"s","auth_method":{"ClientCertificate":{"server_url":"s","client_key":"k"}}}}})",
         "missing field `client_cert`"},
        {R"({"settings":{"name":"","env":"","kube_config":{"name":"c","server_url":"s","auth_method":5}}})",
         "invalid type: integer `5`, expected string or map"},
    };
    expect_messages(cases);
}

// Separates an absent install_steps, which gives the default steps, from an empty array, which
// gives no steps at all. The other top-level sections have no default content and stay empty.
TEST(ConfigJsonForm, SettingsOnlyDocumentReadsWithDefaultsAndWritesNulls) {
    const Config config = read_json(doc());
    EXPECT_EQ(config.install_steps, default_install_steps());
    EXPECT_FALSE(config.infrastructure || config.products || config.cert_manager || config.platform_core);

    Config no_steps = read_json(doc(R"("install_steps":[])"));
    no_steps.install_steps.clear();  // an empty array is the empty set
    // Absent optional values are written as null and not dropped, so the output names each
    // top-level section and each settings key in a fixed order. The steps are cleared beforehand
    // because their order in the text is not fixed and would make a literal comparison unreliable.
    EXPECT_EQ(write_json(no_steps),
              R"({"settings":{"name":"","env":"","custom_values":null,"harbor":null,"ssh":null,"kube_config":null,)"
              R"("global":null},"install_steps":[],"infrastructure":null,"products":null,"cert_manager":null,)"
              R"("platform_core":null})");
    EXPECT_TRUE(read_json(doc(R"("install_steps":[])")).install_steps.empty());

    // The positional form of the same document.
    EXPECT_EQ(read_json(R"([["",""]])"), config);
}

TEST(ConfigJsonForm, InstallStepsAreASetOfNamedSteps) {
    // A step may be a bare name or a map with one key and a null value. The three entries give two
    // steps, because the second "vm" is absorbed by the set without an error.
    const Config config = read_json(doc(R"("install_steps":["vm",{"bundle":null},"vm"])"));
    EXPECT_EQ(config.install_steps, (InstallSteps{InstallStep::vm, InstallStep::bundle}));
    const std::string written = write_json(config);
    // Either order is accepted, since the set does not promise one; a comparison with a single
    // literal could fail without any change in meaning.
    EXPECT_TRUE(written.find(R"("install_steps":["vm","bundle"])") != std::string::npos ||
                written.find(R"("install_steps":["bundle","vm"])") != std::string::npos)
        << written;
}

TEST(ConfigJsonForm, SettingsRecordsReadAndWriteInDeclaredOrder) {
    // The input puts its keys out of declared order on purpose, with env before name and username
    // before url, and adds keys no reader knows. autoFilledWithMockData and the harbor password
    // must disappear without an error. private_key is given as the array ["/k"], next to
    // public_key in object form, to show that both forms can be mixed within one record.
    const std::string text =
        R"({"autoFilledWithMockData":true,"settings":{"env":"e","name":"n","custom_values":{"b":1,"a":[-2,1.5,null,"x"]},)"
        R"("harbor":{"username":"u","url":"h","password":"ignored"},)"
        R"("ssh":{"user":"root","public_key":{"path":"/k.pub"},"private_key":["/k"],"private_key_password":"pass"},)"
        R"("kube_config":{"name":"c","server_url":"https://api","auth_method":{"KubeconfigFile":{"path":"/kc"}}},)"
        R"("global":{}},"install_steps":["k8s"]})";
    const Config config = read_json(text, base::Environment{{"INSTALLER_HARBOR_PASSWORD", "registry-secret"}});
    ASSERT_TRUE(config.settings.harbor);
    // The value comes from INSTALLER_HARBOR_PASSWORD, not from the "password" member in the text,
    // which is "ignored".
    EXPECT_EQ(config.settings.harbor->password.expose(), "registry-secret");
    ASSERT_TRUE(config.settings.ssh);
    EXPECT_EQ(config.settings.ssh->private_key.path, "/k");
    ASSERT_TRUE(config.settings.ssh->private_key_password);
    EXPECT_EQ(config.settings.ssh->private_key_password->expose(), "pass");
    ASSERT_TRUE(config.settings.global);
    EXPECT_EQ(config.settings.global->hostname, "");
    // Records come out in declared order whatever the input order was, so name precedes env again.
    // custom_values has no declared order; its keys appear as a, b because nlohmann::json keeps
    // object keys sorted. The positional private_key is written as an object, the missing context
    // becomes null, and the registry password is left out.
    EXPECT_EQ(
        write_json(config),
        R"({"settings":{"name":"n","env":"e","custom_values":{"a":[-2,1.5,null,"x"],"b":1},)"
        R"("harbor":{"url":"h","username":"u"},)"
        R"("ssh":{"user":"root","public_key":{"path":"/k.pub"},"private_key":{"path":"/k"},"private_key_password":"pass"},)"
        R"("kube_config":{"name":"c","server_url":"https://api","auth_method":{"KubeconfigFile":{"path":"/kc","context":null}}},)"
        R"("global":{"hostname":""}},"install_steps":["k8s"],"infrastructure":null,"products":null,)"
        R"("cert_manager":null,"platform_core":null})");
}

TEST(ConfigJsonForm, RegistryPasswordComesFromTheEnvironmentOnly) {
    const Config config = read_json(R"({"settings":{"name":"","env":"","harbor":{"url":"h","username":""}}})");
    ASSERT_TRUE(config.settings.harbor);
    EXPECT_EQ(config.settings.harbor->password.expose(), "");
    const base::Environment set{{"INSTALLER_HARBOR_PASSWORD", "p"}};
    // The variable alone does not create a registry section: without harbor in the document there
    // is nothing to fill, and the optional stays empty.
    EXPECT_FALSE(read_json(doc(), set).settings.harbor);
    const Config from_set = read_json(R"({"settings":{"name":"","env":"","harbor":["h","u"]}})", set);
    ASSERT_TRUE(from_set.settings.harbor);
    EXPECT_EQ(from_set.settings.harbor->password.expose(), "p");
    // Searching for the letter with its quotes keeps the check exact. A plain p would also match
    // inside keys such as "products", while the quoted form could only come from the password, as
    // url is "h" and username is "u".
    const std::string written = write_json(from_set);
    EXPECT_EQ(written.find("\"p\""), std::string::npos) << written;
}

TEST(ConfigJsonForm, ClusterCredentialVariants) {
    // The cluster itself is positional here, but the variant inside it has to be an object. token
    // stands before server_url in the text and the values still land by name, giving server_url
    // "u" and token "t".
    const Config token = read_json(
        R"({"settings":{"name":"","env":"","kube_config":["c","s",{"ServiceAccountToken":{"token":"t","server_url":"u"}}]}})");
    EXPECT_EQ(token.settings.kube_config->auth_method,
              KubernetesAuthMethod(ServiceAccountToken{"u", base::SecretText("t")}));
    // The unknown "extra" member inside the variant is ignored on reading and must be missing from
    // the written text, where the variant is again a map with one key named after its type.
    const Config certificate =
        read_json(R"({"settings":{"name":"","env":"","kube_config":{"name":"c","server_url":"s","auth_method":)"
                  R"({"ClientCertificate":{"server_url":"u","client_cert":"cc","client_key":"ck","extra":1}}}}})");
    EXPECT_EQ(certificate.settings.kube_config->auth_method, KubernetesAuthMethod(ClientCertificate{"u", "cc", "ck"}));
    EXPECT_NE(
        write_json(certificate)
            .find(R"("auth_method":{"ClientCertificate":{"server_url":"u","client_cert":"cc","client_key":"ck"}})"),
        std::string::npos);
}

TEST(ConfigJsonForm, InfrastructureFailures) {
    // A complete set of credential members without the surrounding braces, so that a row can
    // append a member. Repeating a key replaces its value, because json::parse keeps the last of
    // two equal keys: credentials plus ,"network_uuid":null reaches the reader with a null
    // network_uuid and the other members intact.
    const std::string credentials =
        std::string(R"("provider":"openstack","auth_url":"a","username":"u","domain_name":"d","tenant_name":"t",)") +
        R"("network_name":"n","network_uuid":")" + uuid + R"(","image_uuid":")" + uuid + "\"";
    // Wraps the members after the tag of a full install; the text passed in starts with a member
    // and not with a comma.
    auto full = [](std::string_view rest) {
        return doc(R"("infrastructure":{"type":"full_install",)" + std::string(rest) + "}");
    };
    // The cluster key has to be spelled exactly as here. The row further down that uses
    // "kubernetes_cluster" gets missing field `kuberenetes_cluster`, because an unknown key is
    // ignored and the expected one is then absent.
    auto k8s = [](std::string_view cluster) {
        return doc(R"("infrastructure":{"type":"k8s_installation","kuberenetes_cluster":)" + std::string(cluster) +
                   "}");
    };
    // Several rows depend on how elements and indexes are counted. The tag is not part of the
    // length: ["virtuozzo","a","u","d","t","n"] has six elements but reports length 5 of the 7
    // expected, and ["full_install",{}] reports 1 of 2. Provider index 1 is out of range although
    // two provider names are known, because both names stand for a single provider. Index -1 fails
    // earlier, as a wrong type.
    const JsonCase cases[] = {
        {doc(R"("infrastructure":5)"), "invalid type: integer `5`, expected internally tagged enum Infrastructure"},
        {doc(R"("infrastructure":{})"), "missing field `type`"},
        {doc(R"("infrastructure":[])"), "missing field `type`"},
        {doc(R"("infrastructure":{"vm_config":5})"), "missing field `type`"},
        {doc(R"("infrastructure":{"type":"cloud"})"),
         "unknown variant `cloud`, expected `full_install` or `k8s_installation`"},
        {doc(R"("infrastructure":{"type":0})"), "invalid type: integer `0`, expected variant identifier"},
        {full("\"kuberenetes_cluster\":{}"), "missing field `vm_config`"},
        {full("\"vm_config\":{}"), "missing field `provider_credentials`"},
        {full("\"vm_config\":{\"master_count\":null}"), "invalid type: null, expected usize"},
        {full("\"vm_config\":{\"master_count\":-1}"), "invalid value: integer `-1`, expected usize"},
        {full("\"vm_config\":{\"worker_count\":1.5}"), "invalid type: floating point `1.5`, expected usize"},
        {full("\"vm_config\":5"), "invalid type: integer `5`, expected struct VMConfig"},
        {full("\"vm_config\":[1,2,\"a\",\"b\",\"c\",6]"), "invalid length 6, expected 5 elements in sequence"},
        {full("\"vm_config\":{},\"provider_credentials\":{\"provider\":\"OpenStack\"}"),
         "unknown variant `OpenStack`, expected `openstack` or `virtuozzo`"},
        {full("\"vm_config\":{},\"provider_credentials\":{\"provider\":1}"),
         "invalid value: integer `1`, expected variant index 0 <= i < 1"},
        {full("\"vm_config\":{},\"provider_credentials\":{\"provider\":-1}"),
         "invalid type: integer `-1`, expected variant identifier"},
        {full("\"vm_config\":{},\"provider_credentials\":{\"auth_url\":\"a\"}"), "missing field `provider`"},
        {full("\"vm_config\":{},\"provider_credentials\":\"virtuozzo\""),
         "invalid type: string \"virtuozzo\", expected internally tagged enum Provider"},
        {full("\"vm_config\":{},\"provider_credentials\":{\"provider\":\"virtuozzo\",\"auth_url\":\"a\"}"),
         "missing field `username`"},
        {full(R"("vm_config":{},"provider_credentials":["virtuozzo","a","u","d","t","n"])"),
         "invalid length 5, expected struct OpenStackConfig with 7 elements"},
        {full("\"vm_config\":{},\"provider_credentials\":{" + credentials + ",\"network_uuid\":null}"),
         "invalid type: null, expected a formatted UUID string"},
        {k8s("{\"worker_nodes\":null}"), "invalid type: null, expected a sequence"},
        {doc(R"("infrastructure":{"type":"k8s_installation","kubernetes_cluster":{}})"),
         "missing field `kuberenetes_cluster`"},
        {k8s("5"), "invalid type: integer `5`, expected struct KubernetesClusterConfig"},
        {k8s("{\"control_plane_nodes\":[5]}"),
         "invalid type: integer `5`, expected struct KubernetesProvisioningNodeConfig"},
        {k8s("{\"control_plane_nodes\":[{\"ssh_port\":22}]}"), "missing field `hostname`"},
        {k8s("{\"control_plane_nodes\":[{\"hostname\":\"a\",\"ssh_port\":65536}]}"),
         "invalid value: integer `65536`, expected u16"},
        {k8s("{\"control_plane_nodes\":[{\"hostname\":\"a\",\"ssh_port\":-1}]}"),
         "invalid value: integer `-1`, expected u16"},
        {k8s("{\"control_plane_nodes\":[{\"hostname\":\"a\",\"ssh_port\":22.0}]}"),
         "invalid type: floating point `22.0`, expected u16"},
        {k8s("{\"control_plane_nodes\":[{\"hostname\":\"a\",\"ssh_port\":\"22\"}]}"),
         "invalid type: string \"22\", expected u16"},
        {k8s("{\"control_plane_nodes\":[{\"hostname\":\"a\",\"ssh_user\":5}]}"),
         "invalid type: integer `5`, expected a string"},
        {k8s("{\"control_plane_nodes\":[[]]}"),
         "invalid length 0, expected struct KubernetesProvisioningNodeConfig with 4 elements"},
        {k8s("{\"control_plane_nodes\":[[\"a\",1,null,null,5]]}"), "invalid length 5, expected 4 elements in sequence"},
        {doc(R"("infrastructure":["full_install",{}])"),
         "invalid length 1, expected struct variant Infrastructure::FullInstall with 2 elements"},
        {doc(R"("infrastructure":["k8s_installation"])"),
         "invalid length 0, expected struct variant Infrastructure::K8sInstallation with 1 element"},
    };
    expect_messages(cases);
    // Kept out of the table because only the prefix is fixed; the rest of the message describes
    // the parse problem and is not compared. The appended image_uuid replaces the valid one from
    // `credentials`.
    EXPECT_TRUE(read_json_message(
                    full("\"vm_config\":{},\"provider_credentials\":{" + credentials + ",\"image_uuid\":\"xyz\"}"))
                    .starts_with("UUID parsing failed: "));
}

TEST(ConfigJsonForm, FullInstallReadsDefaultsAndWritesVirtuozzoWithoutPassword) {
    const base::Environment environment{{"VIRTUOZZO_PASSWORD", "cloud-secret"}};
    // The document uses the name "openstack", a password that must be ignored, and two other
    // spellings of the same id: uppercase in braces and 32 digits without hyphens. The unknown
    // kuberenetes_cluster member next to vm_config has no effect on a full install.
    const Config config = read_json(
        doc(R"("infrastructure":{"type":"full_install","kuberenetes_cluster":{},"vm_config":{},"provider_credentials":)"
            R"({"provider":"openstack","password":"x","auth_url":"https://id","username":"u","domain_name":"d",)"
            R"("tenant_name":"t","network_name":"n","network_uuid":"{67E55044-10B1-426F-9247-BB680E5FE0C8}",)"
            R"("image_uuid":"67e5504410b1426f9247bb680e5fe0c8"}})"),
        environment);
    ASSERT_TRUE(config.infrastructure);
    const auto& full = std::get<FullInstall>(*config.infrastructure);
    // An empty vm_config object stands for the defaults, which the expected text below spells out
    // as 3 masters, 2 workers, the two flavors and the prefix k8s.
    EXPECT_EQ(full.vm_config, VMConfig{});
    EXPECT_EQ(full.provider_credentials.virtuozzo.password.expose(), "cloud-secret");
    std::string written = write_json(config);
    // Cuts from the infrastructure key to the end of the document, which is why the expected text
    // also carries the null sections that follow it and the final brace.
    const std::string infrastructure = written.substr(written.find(R"("infrastructure":)"));
    // The provider is written as "virtuozzo" even though it was read as "openstack", both ids come
    // out in the lowercase hyphenated form, and the password does not appear.
    EXPECT_EQ(
        infrastructure,
        std::string(R"("infrastructure":{"type":"full_install","vm_config":{"master_count":3,"worker_count":2,)") +
            R"("master_flavor":"va-2-8","worker_flavor":"va-8-16","vm_name_prefix":"k8s"},"provider_credentials":)"
            R"({"provider":"virtuozzo","auth_url":"https://id","username":"u","domain_name":"d","tenant_name":"t",)"
            R"("network_name":"n","network_uuid":")" +
            uuid + R"(","image_uuid":")" + uuid + R"("}},"products":null,"cert_manager":null,"platform_core":null})");
    // Positional, with the integer tag of the one provider.
    const Config positional =
        read_json(doc(std::string(R"("infrastructure":["full_install",[],[0,"https://id","u","d","t","n",")") + uuid +
                      "\",\"" + uuid + "\"]]"),
                  environment);
    // Tag 0 selects the same provider as either name, and the empty array gives the same vm_config
    // as the empty object. The environment is passed again above because the compared credentials
    // include the password.
    EXPECT_EQ(positional.infrastructure, config.infrastructure);
}

TEST(ConfigJsonForm, ExistingMachinesReadAndWriteEveryNodeKey) {
    // The first node is positional and stops after two of its four elements, so its user and
    // authentication stay empty. The second node is an object with an explicit null user, which
    // must give the same result as leaving it out.
    const Config config = read_json(doc(
        R"("infrastructure":["k8s_installation",{"control_plane_nodes":[["10.0.0.1",2222]],"worker_nodes":[{"hostname":"w","ssh_port":0,"ssh_user":null,"authentication":"/k"}]}])"));
    const auto& cluster = std::get<K8sInstallation>(*config.infrastructure).kuberenetes_cluster;
    ASSERT_EQ(cluster.control_plane_nodes.size(), 1u);
    EXPECT_EQ(cluster.control_plane_nodes[0].ssh_port, std::optional<std::uint16_t>(2222));
    EXPECT_FALSE(cluster.control_plane_nodes[0].ssh_user);
    EXPECT_EQ(cluster.worker_nodes[0].ssh_port, std::optional<std::uint16_t>(0));
    const std::string written = write_json(config);
    // Each node is written with all four keys, with null for the empty ones, whichever form it was
    // read from.
    EXPECT_NE(
        written.find(R"("infrastructure":{"type":"k8s_installation","kuberenetes_cluster":{"control_plane_nodes":)"
                     R"([{"hostname":"10.0.0.1","ssh_port":2222,"ssh_user":null,"authentication":null}],)"
                     R"("worker_nodes":[{"hostname":"w","ssh_port":0,"ssh_user":null,"authentication":"/k"}]}})"),
        std::string::npos)
        << written;
    // An empty cluster object is valid and gives two empty node lists, written as [] and not as
    // null. A null infrastructure, in contrast, means that the whole section is absent.
    const Config empty = read_json(doc(R"("infrastructure":{"type":"k8s_installation","kuberenetes_cluster":{}})"));
    EXPECT_NE(write_json(empty).find(R"("kuberenetes_cluster":{"control_plane_nodes":[],"worker_nodes":[]})"),
              std::string::npos);
    EXPECT_FALSE(read_json(doc(R"("infrastructure":null)")).infrastructure);
}

TEST(ConfigJsonForm, ProductsCertificatesAndPlatformFailures) {
    // These wrappers put the tested text at its place in a full document: `cert` takes members,
    // `dns` adds the dns01 tag before them, and `core` takes a whole value, so that numbers and
    // arrays can be tried as well.
    auto cert = [](std::string_view members) { return doc("\"cert_manager\":{" + std::string(members) + "}"); };
    auto dns = [&](std::string_view members) { return cert(R"("type":"dns01",)" + std::string(members)); };
    auto core = [](std::string_view value) { return doc("\"platform_core\":" + std::string(value)); };
    // The tag is settled before the other members are read: "type":true with "cert_path":5 reports
    // the boolean, although cert_path sorts first. The type also accepts an index from 0 to 2,
    // while the DNS provider takes names only, so "provider":1 fails with "expected string or
    // map". An smtpClient array of eight elements is one too long for its seven keys, and the
    // message gives the full length of 8.
    const JsonCase cases[] = {
        {doc(R"("products":{"bundles_to_install":null})"), "invalid type: null, expected a sequence"},
        {doc(R"("products":{"bundles_to_install":[5]})"),
         "invalid type: integer `5`, expected a formatted UUID string"},
        {doc(R"("products":5)"), "invalid type: integer `5`, expected struct BundleInput"},
        {doc(R"("cert_manager":[])"), "invalid type: sequence, expected struct CertManagerInput"},
        {cert(""), "missing field `type`"},
        {cert(R"("type":"DNS01")"), "unknown variant `DNS01`, expected one of `manual`, `http01`, `dns01`"},
        {cert(R"("type":3)"), "invalid value: integer `3`, expected variant index 0 <= i < 3"},
        {cert(R"("type":true,"cert_path":5)"), "invalid type: boolean `true`, expected variant identifier"},
        {cert(R"("type":"manual")"), "missing field `cert_path`"},
        {cert(R"("type":"manual","cert_path":"c")"), "missing field `key_path`"},
        {cert(R"("type":"http01","cert_path":"c")"), "missing field `email`"},
        {dns(R"("email":"e")"), "missing field `provider`"},
        {dns(R"("provider":"Route53")"),
         "unknown variant `Route53`, expected one of `cloudflare`, `route53`, `digitalocean`, `hetzner`, `rfc2136`"},
        {dns(R"("provider":{})"), "invalid value: map, expected map with a single key"},
        {dns(R"("provider":{"hetzner":null,"route53":null})"), "invalid value: map, expected map with a single key"},
        {dns(R"("provider":{"hetzner":5})"), "invalid type: integer `5`, expected unit"},
        {dns(R"("provider":1)"), "invalid type: integer `1`, expected string or map"},
        {dns(R"("provider":"hetzner","credentials":{"k":5})"), "invalid type: integer `5`, expected a string"},
        {dns(R"("provider":"hetzner","credentials":null)"), "invalid type: null, expected a map"},
        {dns(R"("provider":"hetzner","resolver":null)"), "invalid type: null, expected struct Dns01Resolver"},
        {dns(R"("provider":"hetzner","resolver":{"route53":{}})"), "missing field `region`"},
        {dns(R"("provider":"hetzner","resolver":{"route53":5})"),
         "invalid type: integer `5`, expected struct Route53Resolver"},
        {dns(R"("provider":"hetzner","resolver":{"rfc2136":{"nameserver":"n","tsigAlgorithm":"a"}})"),
         "missing field `tsigKeyName`"},
        {dns(R"("provider":"hetzner","resolver":{"route53":[]})"),
         "invalid length 0, expected struct Route53Resolver with 2 elements"},
        {dns(R"("provider":"hetzner","resolver":{"rfc2136":["n","k"]})"),
         "invalid length 2, expected struct Rfc2136Resolver with 3 elements"},
        {dns(R"("provider":"hetzner","resolver":[null,null,null])"),
         "invalid length 3, expected 2 elements in sequence"},
        {dns(R"("provider":"hetzner","resolver":{"route53":["r","z","x"]})"),
         "invalid length 3, expected 2 elements in sequence"},
        {core(R"({"smtpClient":{},"smtp_client":{}})"), "duplicate field `smtpClient`"},
        {core(R"({"smtpClient":null,"smtp_client":5})"), "duplicate field `smtpClient`"},
        {core("5"), "invalid type: integer `5`, expected struct PlatformCoreApplicationValues"},
        {core("[null,null,null]"), "invalid length 3, expected fewer elements in array"},
        {core(R"({"smtpClient":{"port":"587"}})"), "invalid type: string \"587\", expected u16"},
        {core(R"({"smtpClient":{"port":65536}})"), "invalid value: integer `65536`, expected u16"},
        {core(R"({"smtpClient":{"port":-1}})"), "invalid value: integer `-1`, expected u16"},
        {core(R"({"smtpClient":{"port":25.0}})"), "invalid type: floating point `25.0`, expected u16"},
        {core(R"({"smtpClient":{"password":null}})"), "invalid type: null, expected a string"},
        {core(R"({"smtpClient":{"useSsl":"true"}})"), "invalid type: string \"true\", expected a boolean"},
        {core(R"({"smtpClient":["","",1,"","","",false,8]})"), "invalid length 8, expected fewer elements in array"},
        {core(R"({"smtpClient":5})"), "invalid type: integer `5`, expected struct SmtpClientValues"},
        {core(R"({"admin_user":{"username":"u","last_name":"l"}})"), "missing field `first_name`"},
        {core(R"({"admin_user":["u","f","l"]})"), "invalid length 3, expected struct AdminUserValues with 4 elements"},
        {core(R"({"admin_user":["u","f","l","e","x"]})"), "invalid length 5, expected fewer elements in array"},
        {core(R"({"admin_user":5})"), "invalid type: integer `5`, expected struct AdminUserValues"},
    };
    expect_messages(cases);
    // As with the infrastructure ids, only the start of the message is compared, so this input
    // stays outside the table.
    EXPECT_TRUE(read_json_message(doc(R"("products":{"bundles_to_install":["not-a-uuid"]})"))
                    .starts_with("UUID parsing failed: "));
}

TEST(ConfigJsonForm, ProductsKeepOrderAndWriteCanonicalIds) {
    // The two entries are the same id in uppercase and with the urn:uuid: prefix. Both are kept,
    // as the list is not a set and drops no duplicates, and both are written in the plain
    // lowercase form.
    const Config config =
        read_json(doc(std::string(R"("products":{"values":{"b":1,"a":{"d":2.5,"c":null}},"bundles_to_install":[")") +
                      "67E55044-10B1-426F-9247-BB680E5FE0C8\",\"urn:uuid:" + uuid + "\"]}"));
    ASSERT_TRUE(config.products);
    EXPECT_EQ(config.products->bundles_to_install.size(), 2u);
    const std::string written = write_json(config);
    // bundles_to_install is written before values although the input has them the other way round,
    // and inside the free-form values the keys are sorted at each level: a before b, c before d.
    EXPECT_NE(written.find(std::string(R"("products":{"bundles_to_install":[")") + uuid + "\",\"" + uuid +
                           R"("],"values":{"a":{"c":null,"d":2.5},"b":1}})"),
              std::string::npos)
        << written;
    // An empty products object still counts as present. It is written with an empty list and null
    // values, which keeps it distinct from "products":null.
    EXPECT_NE(
        write_json(read_json(doc(R"("products":{})"))).find(R"("products":{"bundles_to_install":[],"values":null})"),
        std::string::npos);
}

TEST(ConfigJsonForm, CertificateMethodsReadOnlyTheirOwnKeys) {
    // cert_path belongs to the manual method and provider to dns01, so http01 must look at
    // neither. The provider "nope" would be an unknown variant under dns01 but causes no error
    // here, and neither key is written back.
    const Config http01 =
        read_json(doc(R"("cert_manager":{"type":"http01","email":"e","cert_path":"c","provider":"nope"})"));
    EXPECT_EQ(http01.cert_manager->issuer, CertManagerIssuer(Http01{"e"}));
    EXPECT_NE(write_json(http01).find(R"("cert_manager":{"type":"http01","email":"e"},)"), std::string::npos);

    // The type is given by its zero-based index: manual is 0, http01 is 1 and dns01 is 2. Apart
    // from the provider, each field keeps the default of Dns01, so `expected` only needs that one
    // assignment.
    const Config bare_dns = read_json(doc(R"("cert_manager":{"type":2,"provider":"route53"})"));
    Dns01 expected;
    expected.provider = Dns01Provider::route53;
    EXPECT_EQ(bare_dns.cert_manager->issuer, CertManagerIssuer(expected));
    // The defaults show up in the text, such as the secret name cluster-issuer-dns01. The empty
    // resolver is written as {}, so its absent parts are left out, unlike the null members
    // elsewhere in the document.
    EXPECT_NE(write_json(bare_dns).find(R"("cert_manager":{"type":"dns01","secret_name":"cluster-issuer-dns01",)"
                                        R"("provider":"route53","email":"","credentials":{},"resolver":{}},)"),
              std::string::npos);

    // Exercises the remaining accepted forms together: a provider as a map with a null value,
    // credentials out of order, one resolver as an object without its optional zone id, and the
    // other as a three-element array.
    const Config full_dns =
        read_json(doc(R"("cert_manager":{"type":"dns01","provider":{"hetzner":null},"credentials":{"z":"1","a":"2"},)"
                      R"("resolver":{"route53":{"region":"eu"},"rfc2136":["ns","key","alg"]}})"));
    // The missing zone id is written as an empty string, the credentials are sorted by key, and
    // the positional rfc2136 resolver gets its key names back.
    EXPECT_NE(
        write_json(full_dns).find(
            R"("provider":"hetzner","email":"","credentials":{"a":"2","z":"1"},"resolver":{"route53":)"
            R"({"region":"eu","hostedZoneID":""},"rfc2136":{"nameserver":"ns","tsigKeyName":"key","tsigAlgorithm":"alg"}}})"),
        std::string::npos);
    // A provider map may hold an empty object as well as null, whereas an install step refuses
    // {"vm":{}}. The null route53 part is read as absent.
    EXPECT_FALSE(
        std::get<Dns01>(
            read_json(doc(R"("cert_manager":{"type":"dns01","provider":{"rfc2136":{}},"resolver":{"route53":null}})"))
                .cert_manager->issuer)
            .resolver.route53);
}

TEST(ConfigJsonForm, PlatformValuesAcceptTheOlderSmtpSpelling) {
    // The member is read under smtp_client but written as smtpClient, so a document is moved to
    // one spelling once it is saved. The unknown "display" is dropped, and the keys not given show
    // their defaults, with 587 for the port.
    const Config config = read_json(doc(R"("platform_core":{"smtp_client":{"host":"mail","display":"x"}})"));
    EXPECT_NE(write_json(config).find(R"("platform_core":{"smtpClient":{"existingSecret":"","host":"mail","port":587,)"
                                      R"("from":"","username":"","password":"","useSsl":false},"admin_user":null}})"),
              std::string::npos);
    EXPECT_NE(write_json(read_json(doc(R"("platform_core":{})")))
                  .find(R"("platform_core":{"smtpClient":null,"admin_user":null}})"),
              std::string::npos);
    // The first inner array stops after existingSecret, host and port. The explicit port 0 is kept
    // and not replaced by the default 587. The second array gives the four admin fields in the
    // order username, first_name, last_name, email.
    const Config positional = read_json(doc(R"("platform_core":[["s","h",0],["u","f","l","e"]])"));
    EXPECT_EQ(positional.platform_core->smtp_client->port, 0);
    EXPECT_EQ(positional.platform_core->admin_user->email, "e");
}

TEST(ConfigJsonForm, SmtpValuesReadOnTheirOwn) {
    // Called directly, the reader refuses null. Inside platform_core the same null means that
    // there is no SMTP client, because the section reader tests for it first.
    EXPECT_EQ(SmtpClientValues::deserialize_json(json(nullptr)).error().text(),
              "invalid type: null, expected struct SmtpClientValues");
    auto values = SmtpClientValues::deserialize_json(json::parse(R"({"host":"h","useSsl":true,"password":"p"})"));
    ASSERT_TRUE(values);
    EXPECT_EQ(values->port, 587);
    EXPECT_TRUE(values->use_ssl);
}

// The document the wizard sends.
TEST(ConfigJsonForm, WizardDocumentReads) {
    // install_steps is missing from this document, so the default steps are expected. The worker
    // node has an empty hostname, which is accepted because only the presence of the key is
    // required, and nodes may leave out authentication.
    const Config config =
        read_json(std::string(R"({"settings":{"name":"","env":"","global":{"hostname":"example.com"},)") +
                  R"("ssh":{"user":"ubuntu","public_key":{"path":""},"private_key":{"path":"/home/op/.ssh/id"}}},)"
                  R"("infrastructure":{"type":"k8s_installation","kuberenetes_cluster":{"control_plane_nodes":)"
                  R"([{"hostname":"10.0.0.1","ssh_port":22,"ssh_user":"ubuntu"}],"worker_nodes":[{"hostname":"",)"
                  R"("ssh_port":22,"ssh_user":"ubuntu"}]}},"products":{"bundles_to_install":[")" +
                  uuid +
                  R"("]},"platform_core":{"smtpClient":{"host":"smtp","port":587,"from":"a@b","username":"",)"
                  R"("password":"","useSsl":false},"admin_user":{"username":"admin","first_name":"A",)"
                  R"("last_name":"B","email":"a@b"}},"cert_manager":{"type":"dns01","provider":"hetzner",)"
                  R"("email":"a@b","credentials":{"api-key":"k"}},"autoFilledWithMockData":false})");
    EXPECT_EQ(config.install_steps, default_install_steps());
    EXPECT_FALSE(config.settings.custom_values || config.settings.harbor || config.settings.kube_config);
    EXPECT_EQ(config.settings.global->hostname, "example.com");
    EXPECT_EQ(std::get<K8sInstallation>(*config.infrastructure).kuberenetes_cluster.worker_nodes[0].hostname, "");
    EXPECT_EQ(std::get<Dns01>(config.cert_manager->issuer).credentials.at("api-key").expose(), "k");
    // The extra flag from the wizard is accepted at the top level and forgotten, so it must not
    // come back in the written document.
    EXPECT_EQ(write_json(config).find("autoFilledWithMockData"), std::string::npos);
}

TEST(ConfigJsonForm, StringsAreEscapedForJson) {
    Config config;
    // Combines the characters with a short escape, two control characters without one, and three
    // that must stay as they are: the slash, the 0x7f character and a letter outside ASCII.
    config.settings.name = "q\"b\\s/\b\f\n\r\t\x01\x1f\x7f é";
    const std::string written = write_json(config);
    EXPECT_NE(written.find(R"("name":"q\"b\\s/\b\f\n\r\t\u0001\u001f)"
                           "\x7f"
                           R"( é")"),
              std::string::npos)
        << written;
    EXPECT_EQ(read_json(written).settings.name, config.settings.name);
}

TEST(ConfigJsonForm, FreeFormValuesFromYamlWrittenAsJson) {
    struct WriteCase {
        std::string custom_values;  // YAML
        std::string written;        // the JSON of custom_values, or the error
    };
    // YAML allows values that JSON has no form for. Keys that are numbers or booleans turn into
    // strings, a tag becomes an object with one key, and infinite or NaN values become null. The
    // same NaN as a key is an error, as are null and sequence keys. Order is kept here, b before
    // a, because the values come from YAML and never pass through a sorted JSON object.
    const WriteCase cases[] = {
        {"{1: a, true: b, 1.5: c, -2: d}", R"({"1":"a","true":"b","1.5":"c","-2":"d"})"},
        {"{b: 1, a: 2}", R"({"b":1,"a":2})"},
        {"[1.0, .inf, .nan, -0.5, 1e20]", "[1.0,null,null,-0.5,1e+20]"},
        {"!Thing {a: 1}", R"({"!Thing":{"a":1}})"},
        {"x", R"("x")"},
        {"{[a]: 1}", "key must be a string"},
        {"{~: 1}", "key must be a string"},
        {"{.nan: 1}", "float key must be finite (got NaN or +/-inf)"},
    };
    for (const WriteCase& c : cases) {
        auto config = Config::deserialize_yaml(
            "settings:\n  name: a\n  env: b\n  custom_values: " + c.custom_values + "\n", base::Environment{});
        ASSERT_TRUE(config) << c.custom_values << ": " << config.error().text();
        auto text = config->serialize_json();
        // The cut starts after "custom_values":, which is 16 characters long: 13 letters and
        // underscores, two quotes and the colon. It ends before ,"harbor":, the key written next.
        // If the order of the settings keys changes, this cut has to change with it.
        const std::string got = text ? text->substr(text->find("\"custom_values\":") + 16,
                                                    text->find(",\"harbor\":") - text->find("\"custom_values\":") - 16)
                                     : text.error().message();
        EXPECT_EQ(got, c.written) << c.custom_values;
    }
}

TEST(ConfigJsonForm, NestingBeyondTheLimitIsRefused) {
    // 200 opening and 200 closing brackets form valid JSON, so the refusal comes from the
    // configuration reader and not from json::parse, which would throw. The pair of depths only
    // brackets the limit: 100 levels must pass and 200 must fail, while the exact value stays
    // open.
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    EXPECT_EQ(read_json_message(R"({"settings":{"name":"","env":"","custom_values":)" + deep + "}}"),
              "recursion limit exceeded");
    const std::string shallow = std::string(100, '[') + std::string(100, ']');
    EXPECT_EQ(read_json_message(R"({"settings":{"name":"","env":"","custom_values":)" + shallow + "}}"), "(read)");
}

TEST(ConfigJsonForm, YamlDocumentSurvivesTheJsonForm) {
    // Fills every optional section, so that a member lost on the way to JSON and back shows up as
    // a difference. The quoted "1" must remain a string. The custom_values keys are already in
    // alphabetical order, so the sorting done when the JSON is parsed does not change them. The
    // raw string is closed and reopened to insert the shared id.
    const std::string yaml = std::string(R"(settings:
  name: prod
  env: "1"
  custom_values:
    alpha: [1, -2, 2.5, true, null, text]
    beta: {gamma: "quoted", zeta: {}}
  harbor:
    url: registry.example.com
    username: robot
  ssh:
    user: ubuntu
    public_key:
      path: ~/.ssh/id.pub
    private_key:
      path: ~/.ssh/id
    private_key_password: secret
  kube_config:
    name: c
    server_url: https://api:6443
    auth_method: !ServiceAccountToken
      server_url: https://api:6443
      token: tok
  global:
    hostname: example.com
install_steps: [vm, bundle, k8s]
infrastructure:
  type: full_install
  vm_config:
    master_count: 1
    worker_count: 0
    master_flavor: a
    worker_flavor: b
    vm_name_prefix: p
  provider_credentials:
    provider: virtuozzo
    auth_url: https://id
    username: u
    domain_name: d
    tenant_name: t
    network_name: n
    network_uuid: )") + uuid +
                             R"(
    image_uuid: )" + uuid + R"(
products:
  bundles_to_install: [)" + uuid +
                             R"(]
  values: {a: 1}
cert_manager:
  type: dns01
  secret_name: s
  provider: rfc2136
  email: e
  credentials: {tsig-secret: x}
  resolver:
    rfc2136: {nameserver: n, tsigKeyName: k, tsigAlgorithm: a}
platform_core:
  smtpClient: {host: h, port: 25, useSsl: true, password: p}
  admin_user: {username: u, first_name: f, last_name: l, email: e}
)";
    // The environment is empty here and in read_json below, so the registry and cloud passwords,
    // which are not written to JSON, are the same on both sides of the comparison.
    auto from_yaml = Config::deserialize_yaml(yaml, base::Environment{});
    ASSERT_TRUE(from_yaml) << from_yaml.error().text();
    const std::string json_text = write_json(*from_yaml);
    const Config from_json = read_json(json_text);
    EXPECT_EQ(from_json, *from_yaml);
    // Both objects are also written as YAML, which compares the resulting text and not only the
    // equality of the two Config values.
    auto yaml_again = from_json.serialize_yaml();
    auto yaml_first = from_yaml->serialize_yaml();
    ASSERT_TRUE(yaml_again && yaml_first);
    // The step set's order is not fixed; everything else is.
    EXPECT_EQ(read_json(json_text).install_steps, from_yaml->install_steps);
    // Copies are taken so that the steps can be cleared without touching the originals; the sets
    // themselves have just been compared by value.
    Config first = *from_yaml, second = from_json;
    first.install_steps.clear();
    second.install_steps.clear();
    EXPECT_EQ(*first.serialize_yaml(), *second.serialize_yaml());
}

}  // namespace
}  // namespace installer_commons::config
