/*
 * These tests pin down the exact JSON and YAML that the catalog writers produce. The CatalogJson
 * tests build catalog structs by hand, pass them to the to_json functions and compare the result
 * with parsed JSON literals, so neither spacing nor member order in a literal matters. The
 * CatalogYaml tests hand JSON values to write_yaml and examine the text itself, because there the
 * quoting and line breaks are the point. No state passes from one test to another.
 */
#include "commons/engine/catalog/bundle_catalog_json.h"

#include <gtest/gtest.h>

namespace installer_commons::engine::catalog {
namespace {

using nlohmann::json;
using platform::url::Url;

// The parse result is dereferenced without a check, here and in url below, so both helpers are
// only for literals known to be valid.
base::Uuid id(std::string_view text) { return *base::Uuid::parse(text); }
Url url(std::string_view text) { return *Url::parse(text); }

// Sets only the plain text fields and the id; everything else keeps its default, which is what the
// null and empty-list expectations rest on. The id has an upper-case A on purpose: it must come
// out as 0000000a.
BundleDeployer bare_module() {
    BundleDeployer module;
    module.id = id("0000000A-0000-0000-0000-000000000001");
    module.name = "Base";
    module.version = "1.0";
    module.namespace_ = "base";
    module.description = "The base";
    return module;
}

TEST(CatalogJson, WritesABareModuleWithEmptyListsAndNulls) {
    json written = bundle_to_json({bare_module()});
    json expected = json::parse(R"([{
        "id": "0000000a-0000-0000-0000-000000000001", "name": "Base", "version": "1.0", "namespace": "base",
        "description": "The base", "system": false, "charts": [], "operators": [], "forecast": null,
        "dependencies": [], "children": []}])");
    EXPECT_EQ(written, expected);
    // A module without resources leaves the member out rather than writing
    // three empty quantities that would not read back.
    EXPECT_FALSE(written[0].contains("resources"));
}

TEST(CatalogJson, WritesChartsOperatorsAndChildren) {
    BundleDeployer module = bare_module();
    module.system = true;
    module.forecast = 2400;
    // The three quantities are given by position, in the order cpu, memory, storage.
    module.resources = {"2", "4Gi", "0Gi"};
    // An id without hyphens is accepted, and is expected below in the hyphenated form.
    module.dependencies = {id("00000000000000000000000000000002")};

    Chart chart;
    chart.name = "cert-manager";
    chart.version = "v1.14.5";
    // The address has no path here but is expected with a trailing slash, since the URL type
    // writes the root path out.
    chart.location.kind = ChartLocation::Repository{url("https://charts.jetstack.io")};
    chart.secret_providers = {"harbor-pull-secret"};
    // A provider with no mapping must come out as just its id, with no null "transform"; one with
    // a mapping carries it under "transform".
    chart.value_providers = {{"cluster-issuer", std::nullopt}, {"platform-core", TextMap{{"a.b", "data.x"}}}};
    module.charts.push_back(chart);
    // Starting from a copy means that whatever is not overwritten, such as the version, carries
    // over. The provider lists are therefore cleared explicitly.
    Chart oci = chart;
    oci.name = "keycloak";
    oci.location.kind = ChartLocation::Uri{url("oci://registry-1.docker.io/bitnamicharts/keycloak")};
    oci.values = json{{"replicas", 2}};
    oci.namespace_ = "identity";
    oci.timeout = "10m";
    oci.secret_providers.clear();
    oci.value_providers.clear();
    module.charts.push_back(oci);

    // This operator has no values, and its expected object leaves "values" out, unlike a chart,
    // which writes null there. The kind of deployment shows only in the key used: "local" for this
    // one, "kubectl_yaml_path" for the next.
    Operator helm_operator{"cnpg",
                           "0.21.2",
                           "cnpg-system",
                           std::nullopt,
                           {DeploymentMethod::Helm{{ChartLocation::Local{"./charts/cnpg"}}}}};
    Operator kubectl_operator{"mesh", "1", "mesh", json{{"x", 1}}, {DeploymentMethod::Kubectl{"manifests/mesh.yaml"}}};
    module.operators = {helm_operator, kubectl_operator};

    BundleDeployer child = bare_module();
    // The braced form here and the urn form below must both parse; the grandchild's id is checked
    // in its plain form.
    child.id = id("{00000000-0000-0000-0000-000000000003}");
    BundleDeployer grandchild = bare_module();
    grandchild.id = id("urn:uuid:00000000-0000-0000-0000-000000000004");
    child.children.push_back(grandchild);
    module.children.push_back(child);

    // The element is copied out before the temporary array dies. Since `written` is not const,
    // looking up an absent key adds a null, so a missing member shows up as a failed comparison,
    // not a crash.
    json written = bundle_to_json({module})[0];
    EXPECT_EQ(written["system"], true);
    EXPECT_EQ(written["forecast"], 2400);
    EXPECT_EQ(written["resources"], json::parse(R"({"cpu": "2", "memory": "4Gi", "storage": "0Gi"})"));
    EXPECT_EQ(written["dependencies"], json::parse(R"(["00000000-0000-0000-0000-000000000002"])"));
    EXPECT_EQ(written["charts"][0], json::parse(R"({
        "name": "cert-manager", "version": "v1.14.5", "repository": "https://charts.jetstack.io/",
        "values": null, "secret-providers": ["harbor-pull-secret"],
        "value-providers": [{"id": "cluster-issuer"}, {"id": "platform-core", "transform": {"a.b": "data.x"}}],
        "namespace": null, "timeout": null})"));
    EXPECT_EQ(written["charts"][1]["uri"], "oci://registry-1.docker.io/bitnamicharts/keycloak");
    EXPECT_EQ(written["charts"][1]["values"], json::parse(R"({"replicas": 2})"));
    EXPECT_EQ(written["charts"][1]["namespace"], "identity");
    EXPECT_EQ(written["charts"][1]["timeout"], "10m");
    EXPECT_EQ(written["operators"], json::parse(R"([
        {"name": "cnpg", "version": "0.21.2", "namespace": "cnpg-system", "local": "./charts/cnpg"},
        {"name": "mesh", "version": "1", "namespace": "mesh", "kubectl_yaml_path": "manifests/mesh.yaml",
         "values": {"x": 1}}])"));
    // Two levels down, this fails if the writer handles only direct children.
    EXPECT_EQ(written["children"][0]["children"][0]["id"], "00000000-0000-0000-0000-000000000004");
    EXPECT_EQ(written["children"][0]["children"][0]["children"], json::array());
    // Members come out in byte order of their keys.
    EXPECT_EQ(written.begin().key(), "charts");
}

TEST(CatalogJson, WritesProviderEntries) {
    // An absent mapping is written as null, while empty annotations and labels are written as
    // empty objects.
    SecretProviderConfig bare{{"ns", "pull", SecretType::dockerconfigjson, std::nullopt, {}, {}}};
    EXPECT_EQ(secret_provider_to_json(bare), json::parse(R"({"secret": {
        "namespace": "ns", "name": "pull", "type": "dockerconfigjson", "mapping": null,
        "annotations": {}, "labels": {}}})"));
    SecretProviderConfig full{{"ns", "smtp", SecretType::opaque, TextMap{{"useSsl", "string(data.useSsl)"}},
                               TextMap{{"a", "1"}}, TextMap{{"l", "2"}}}};
    // The raw string needs the delimiter j because the text itself contains a closing parenthesis
    // followed by a quote, which would end a plain raw string early.
    EXPECT_EQ(secret_provider_to_json(full)["secret"]["mapping"],
              json::parse(R"j({"useSsl": "string(data.useSsl)"})j"));
    EXPECT_EQ(secret_provider_to_json(full)["secret"]["annotations"], json::parse(R"({"a": "1"})"));
    EXPECT_EQ(value_provider_to_json(ValueProviderConfig{}), json::parse(R"({"mapping": null})"));
    EXPECT_EQ(value_provider_to_json(ValueProviderConfig{TextMap{{"x", "data.y"}}}),
              json::parse(R"({"mapping": {"x": "data.y"}})"));
}

TEST(CatalogYaml, WritesTextsThatWouldReadAsAnotherKindQuoted) {
    // A list made up of pairs that each begin with a string becomes a JSON object. The string
    // "1.10" would lose its last zero if read as a number, and the value of "big" is the largest
    // unsigned 64-bit integer, too large for a signed one.
    json value = {{"plain", "cert-manager"},
                  {"yes", "yes"},
                  {"number", "1.10"},
                  {"null", "~"},
                  {"empty", ""},
                  {"template", "[[ values.global.hostname ]]"},
                  {"int", 7},
                  {"float", 1.0},
                  {"big", 18446744073709551615ull},
                  {"list", json::array()},
                  {"map", json::object()},
                  {"nothing", nullptr}};
    auto yaml = write_yaml(value);
    ASSERT_TRUE(yaml.has_value()) << yaml.error().message();
    // Each search includes the line end, so extra text after the value fails too. Keys follow the
    // same quoting rule as values, as "yes" and "null" show.
    EXPECT_NE(yaml->find("plain: cert-manager\n"), std::string::npos) << *yaml;
    EXPECT_NE(yaml->find("\"yes\": \"yes\"\n"), std::string::npos) << *yaml;
    EXPECT_NE(yaml->find("number: \"1.10\"\n"), std::string::npos) << *yaml;
    EXPECT_NE(yaml->find("\"null\": \"~\"\n"), std::string::npos) << *yaml;
    EXPECT_NE(yaml->find("empty: \"\"\n"), std::string::npos) << *yaml;
    EXPECT_NE(yaml->find("template: \"[[ values.global.hostname ]]\"\n"), std::string::npos) << *yaml;
    EXPECT_NE(yaml->find("float: 1.0\n"), std::string::npos) << *yaml;
    EXPECT_NE(yaml->find("big: 18446744073709551615\n"), std::string::npos) << *yaml;
    EXPECT_NE(yaml->find("list: []\n"), std::string::npos) << *yaml;
    EXPECT_NE(yaml->find("map: {}\n"), std::string::npos) << *yaml;
    EXPECT_NE(yaml->find("nothing: null\n"), std::string::npos) << *yaml;
}

TEST(CatalogYaml, KeepsLongTextsWithTemplatesOnOneLine) {
    // The spaces after the 300 characters are places where a YAML writer with a line width would
    // fold.
    std::string long_text(300, 'x');
    long_text += " https://api.[[ values.global.hostname ]]/path with spaces";
    auto yaml = write_yaml(json{{"k", long_text}});
    ASSERT_TRUE(yaml.has_value());
    EXPECT_EQ(*yaml, "k: \"" + long_text + "\"\n");
}

TEST(CatalogYaml, RefusesTextThatIsNotUtf8) {
    // The bytes ff and fe never occur in UTF-8. The JSON value stores them unchecked, so the
    // refusal has to come from write_yaml.
    auto yaml = write_yaml(json{{"k", std::string("\xff\xfe")}});
    EXPECT_FALSE(yaml.has_value());
}

}  // namespace
}  // namespace installer_commons::engine::catalog
