// Writing a catalog as JSON or YAML and reading the text back gives the same
// catalog.
#include <gtest/gtest.h>

#include "commons/engine/catalog/bundle_catalog_json.h"
#include "commons/engine/catalog/bundle_catalog_loading.h"
#include "commons/engine/catalog/embedded_catalog.h"

namespace installer_commons::engine::catalog {
namespace {

// Every shape the document allows, once.
constexpr std::string_view fixture = R"(bundles:
  - id: 6F1C2D3E4B5A4C6D8E7F901A2B3C4D5E
    name: Everything
    version: 1.0
    namespace: all
    description: "Every field: set"
    system: true
    forecast: 2400
    resources: {cpu: 2, memory: 4Gi, storage: 0.5e3}
    dependencies: ['{00000000-0000-0000-0000-000000000009}']
    charts:
      - name: web
        version: 010
        repository: HTTPS://Charts.Example.org
        namespace: web
        timeout: 10m
        values:
          text: 'true'
          number: 1.10
          integer: -7
          big: 18446744073709551615
          "null": ~
          list: [a, 2, {b: c}]
          empty: {}
          host: "api.[[ values.global.hostname ]]"
          multi: "line one\nline two"
        secret-providers: [harbor-pull-secret, platform-core-smtp]
        value-providers:
          - cluster-issuer
          - {id: platform-core, transform: {a.b: "data.adminUser.username", c: "'x'"}}
          - {id: installed-modules, transform: {}}
      - name: oci
        version: '1'
        uri: oci://registry.example/charts/oci
      - name: local
        version: '1'
        local: ./charts/local
    operators:
      - {name: helm-op, version: '1', namespace: ops, repository: 'https://ops.example/charts', values: [1, 2]}
      - {name: kube-op, version: '1', namespace: ops, kubectl_yaml_path: manifests/op.yaml}
    children:
      - id: 00000000-0000-0000-0000-000000000002
        name: Child without resources
        version: '1'
        namespace: child
        description: d
        children:
          - {id: 00000000-0000-0000-0000-000000000003, name: g, version: '1', namespace: g, description: d}
values:
  global: {hostname: ''}
  on: yes
secret-providers:
  bare: {secret: {namespace: n, name: bare, type: opaque}}
  full:
    secret:
      namespace: n
      name: full
      type: tls
      mapping: {useSsl: string(data.useSsl)}
      annotations: {a: '1'}
      labels: {l: x}
value-providers:
  cluster-issuer:
  platform-core: {mapping: {x: data.y}}
)";

void expect_round_trip(std::string_view source) {
    auto catalog = parse_bundle_catalog(source);
    ASSERT_TRUE(catalog.has_value()) << catalog.error().message();
    nlohmann::json document = catalog_to_json(*catalog);

    auto from_json = parse_bundle_catalog(document.dump(2));
    ASSERT_TRUE(from_json.has_value()) << from_json.error().message();
    EXPECT_EQ(*from_json, *catalog);

    auto yaml = write_yaml(document);
    ASSERT_TRUE(yaml.has_value()) << yaml.error().message();
    auto from_yaml = parse_bundle_catalog(*yaml);
    ASSERT_TRUE(from_yaml.has_value()) << from_yaml.error().message() << "\n" << *yaml;
    EXPECT_EQ(*from_yaml, *catalog);
    // Writing again gives the same text: nothing drifts between rounds.
    EXPECT_EQ(write_yaml(catalog_to_json(*from_yaml)), yaml);
}

TEST(CatalogRoundTrip, FixtureReadsBackTheSame) { expect_round_trip(fixture); }

TEST(CatalogRoundTrip, EmbeddedCatalogReadsBackTheSame) { expect_round_trip(embedded_catalog_text()); }

TEST(CatalogRoundTrip, ModuleWithoutResourcesSurvives) {
    auto catalog = parse_bundle_catalog(
        "bundles:\n  - {id: 00000000-0000-0000-0000-000000000001, name: n, version: '1', namespace: s, "
        "description: d}\n");
    ASSERT_TRUE(catalog.has_value());
    auto yaml = write_yaml(catalog_to_json(*catalog));
    ASSERT_TRUE(yaml.has_value());
    auto back = parse_bundle_catalog(*yaml);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_TRUE(back->bundles[0].resources.empty());
}

TEST(CatalogRoundTrip, FixtureKeepsItsNormalisedForms) {
    auto catalog = parse_bundle_catalog(fixture);
    ASSERT_TRUE(catalog.has_value());
    const BundleDeployer& module = catalog->bundles[0];
    EXPECT_EQ(module.id.to_string(), "6f1c2d3e-4b5a-4c6d-8e7f-901a2b3c4d5e");
    EXPECT_EQ(module.resources.storage, "500");
    EXPECT_EQ(module.charts[0].version, "010");
    EXPECT_EQ(module.charts[0].location.text(), "https://charts.example.org/");
    EXPECT_EQ(catalog->values.at("on"), "yes");
    nlohmann::json written = catalog_to_json(*catalog);
    EXPECT_FALSE(written["bundles"][0]["children"][0].contains("resources"));
    EXPECT_EQ(written["bundles"][0]["charts"][0]["values"]["multi"], "line one\nline two");
}

}  // namespace
}  // namespace installer_commons::engine::catalog
