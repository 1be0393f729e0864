/*
 * Checks how catalog text becomes a Bundle, or one error message, by running small YAML documents
 * through parse_bundle_catalog. The tests reach it through two helpers, one for documents that
 * must be accepted and one for documents that must be refused, and a third builds the text of a
 * module with its required keys. Accepted documents are compared field by field with the values
 * expected; refused ones are compared by message, often in full, so wording, key path and position
 * are all part of what is fixed here. The last tests cover limits on quoted text, nesting,
 * transform targets and transform maps, and the number of documents.
 */
#include <gtest/gtest.h>

#include <string>

#include "commons/engine/catalog/bundle_catalog_loading.h"
#include "commons/engine/catalog/transform.h"

namespace installer_commons::engine::catalog {
namespace {

using nlohmann::json;

// Parses text that must be accepted. A refusal is recorded as a non-fatal failure and an empty
// Bundle is returned, so the calling test goes on; callers that index into the result can assert
// its size first, to stop before reading an element that is not there.
Bundle parse_ok(std::string_view text) {
    auto catalog = parse_bundle_catalog(text);
    // The streamed message is evaluated only when the expectation fails, so error() is not touched
    // on a result that holds a catalog.
    EXPECT_TRUE(catalog.has_value()) << catalog.error().message();
    return catalog ? *catalog : Bundle{};
}

// Parses text that must be refused and returns the whole message. If the text is accepted after
// all, the failure is recorded and an empty string returned, which also fails the comparisons and
// searches the callers make on it.
std::string parse_error(std::string_view text) {
    auto catalog = parse_bundle_catalog(text);
    EXPECT_FALSE(catalog.has_value()) << text;
    return catalog ? std::string() : catalog.error().message();
}

// One module with the required keys; `extra` lines are appended at the
// module's indentation.
std::string module_with(std::string_view extra) {
    return "bundles:\n"
           "  - id: 6f1c2d3e-4b5a-4c6d-8e7f-901a2b3c4d5e\n"
           "    name: Base\n"
           "    version: '1.0'\n"
           "    namespace: base\n"
           "    description: The base\n" +
           std::string(extra);
}

TEST(CatalogReader, ReadsTheSmallestCatalog) {
    // Only `bundles` is required, and it may be empty; the other sections come out empty when left
    // out. The second document must compare equal to this one although a skipped value holds a
    // tag, which would be refused inside chart values.
    Bundle catalog = parse_ok("bundles: []\n");
    EXPECT_TRUE(catalog.bundles.empty());
    EXPECT_TRUE(catalog.values.empty());
    EXPECT_TRUE(catalog.secret_providers.empty());
    EXPECT_TRUE(catalog.value_providers.empty());
    // Keys the document does not define are passed over with their values.
    EXPECT_EQ(parse_ok("comment: x\nbundles: []\nother: {a: [1, !tag 2]}\n"), catalog);
}

TEST(CatalogReader, ReadsAModuleWithDefaults) {
    // `values` is a key of the catalog and of charts but not of a module, so here it counts as
    // undefined and is passed over instead of failing.
    Bundle catalog = parse_ok(module_with("    values: {ignored: true}\n"));
    // Stops the test if the module is missing, since the reference below would otherwise point
    // past the end of an empty list.
    ASSERT_EQ(catalog.bundles.size(), 1u);
    const BundleDeployer& module = catalog.bundles[0];
    EXPECT_EQ(module.id.to_string(), "6f1c2d3e-4b5a-4c6d-8e7f-901a2b3c4d5e");
    EXPECT_EQ(module.version, "1.0");
    EXPECT_FALSE(module.system);
    // Lists left out are read as empty, while a forecast left out stays without a value, so it can
    // be told apart from a forecast of 0.
    EXPECT_TRUE(module.charts.empty() && module.operators.empty() && module.dependencies.empty() &&
                module.children.empty());
    EXPECT_TRUE(module.resources.empty());
    EXPECT_FALSE(module.forecast.has_value());
}

TEST(CatalogReader, ReadsIdsInEveryStandardForm) {
    // The forms are 36 characters with hyphens, 32 without, 38 in braces and 45 with the URN
    // prefix, the same lengths the length error lists. The braced form is quoted because a bare
    // `{` would open a YAML map. Upper case is accepted too, and all four must print as the same
    // lower-case hyphenated id.
    for (const char* id :
         {"6F1C2D3E-4B5A-4C6D-8E7F-901A2B3C4D5E", "6f1c2d3e4b5a4c6d8e7f901a2b3c4d5e",
          "'{6f1c2d3e-4b5a-4c6d-8e7f-901a2b3c4d5e}'", "urn:uuid:6f1c2d3e-4b5a-4c6d-8e7f-901a2b3c4d5e"}) {
        std::string text =
            "bundles:\n  - {id: " + std::string(id) + ", name: n, version: v, namespace: s, description: d}\n";
        Bundle catalog = parse_ok(text);
        ASSERT_EQ(catalog.bundles.size(), 1u) << id;
        EXPECT_EQ(catalog.bundles[0].id.to_string(), "6f1c2d3e-4b5a-4c6d-8e7f-901a2b3c4d5e") << id;
    }
}

TEST(CatalogReader, KeepsTextsAsWritten) {
    // A field that holds text takes the scalar's characters without typing them first. Read as a
    // boolean or a number and written back, `1.0` could lose its fraction and `010` its leading
    // zero.
    Bundle catalog = parse_ok(
        "bundles:\n"
        "  - {id: 6f1c2d3e4b5a4c6d8e7f901a2b3c4d5e, name: true, version: 1.0, namespace: 010, description: ~x}\n");
    EXPECT_EQ(catalog.bundles[0].name, "true");
    EXPECT_EQ(catalog.bundles[0].version, "1.0");
    EXPECT_EQ(catalog.bundles[0].namespace_, "010");
}

TEST(CatalogReader, TypesValuesByTheCoreSchema) {
    // Free-form values, unlike the text fields, are typed by how they are written: plain `1.10`
    // becomes the number 1.1, while the quoted one stays text. `yes` is not a boolean here and
    // stays a string.
    Bundle catalog = parse_ok(
        "bundles: []\n"
        "values:\n"
        "  a: 1.10\n"
        "  b: '1.10'\n"
        "  c: yes\n"
        "  d: ~\n"
        "  e: [0x1F, 0o17, 0b11, -5, True, .inf, .nan]\n"
        "  f: {x: 1, x: 2}\n"
        "  g: 18446744073709551615\n");
    EXPECT_EQ(catalog.values["a"], json(1.1));
    EXPECT_EQ(catalog.values["b"], json("1.10"));
    EXPECT_EQ(catalog.values["c"], json("yes"));
    EXPECT_TRUE(catalog.values["d"].is_null());
    // The prefixes give 0x1F = 31, 0o17 = 15 and 0b11 = 3. JSON has no infinity or NaN, so both
    // become null.
    EXPECT_EQ(catalog.values["e"], json::parse("[31, 15, 3, -5, true, null, null]"));
    // A key repeated inside free-form values is not an error: the last one wins. Repeating
    // `bundles` at the root is refused.
    EXPECT_EQ(catalog.values["f"], json::parse(R"({"x": 2})"));
    // The largest unsigned 64-bit integer is still accepted; 99999999999999999999, which lies
    // above it, is refused as out of range in the malformed documents below.
    EXPECT_EQ(catalog.values["g"], json(18446744073709551615ull));
}

TEST(CatalogReader, ReadsProviders) {
    // The provider `smtp` appears twice, and the second entry replaces the first whole. The second
    // also covers the ways to leave a map unfilled: `mapping: ~` gives no mapping, and `labels:`
    // with nothing after it gives an empty map. Writing `labels: ~` is refused, so an empty value
    // and an explicit null are not interchangeable there.
    Bundle catalog = parse_ok(
        "bundles: []\n"
        "secret-providers:\n"
        "  smtp:\n"
        "    secret: {namespace: a, name: first, type: opaque}\n"
        "  smtp:\n"
        "    secret:\n"
        "      namespace: ns\n"
        "      name: second\n"
        "      type: dockerconfigjson\n"
        "      mapping: ~\n"
        "      labels:\n"
        "      annotations: {b: 2, a: 1, a: 3}\n"
        "value-providers:\n"
        "  cluster-issuer: {}\n"
        "  platform-core:\n"
        "    mapping: {a.b: data.x}\n");
    ASSERT_EQ(catalog.secret_providers.size(), 1u);
    const SecretSpec& spec = catalog.secret_providers["smtp"].secret;
    EXPECT_EQ(spec.name, "second");
    EXPECT_EQ(spec.type, SecretType::dockerconfigjson);
    // The catalog spells the type without a prefix; the name Kubernetes uses comes from this
    // conversion.
    EXPECT_EQ(kubernetes_secret_type(spec.type), "kubernetes.io/dockerconfigjson");
    EXPECT_FALSE(spec.mapping.has_value());
    EXPECT_TRUE(spec.labels.empty());
    // Annotation values are kept as text, so the number 2 becomes "2", and of the two `a` entries
    // the later, 3, is kept.
    EXPECT_EQ(spec.annotations, (TextMap{{"a", "3"}, {"b", "2"}}));
    EXPECT_FALSE(catalog.value_providers["cluster-issuer"].mapping.has_value());
    EXPECT_EQ(catalog.value_providers["platform-core"].mapping, (TextMap{{"a.b", "data.x"}}));
}

TEST(CatalogReader, ReadsResources) {
    // A quantity may be written as a plain number or as text with a suffix, and is stored as text
    // either way. `0Gi` stays as written and is not reduced to `0`.
    Bundle catalog = parse_ok(module_with("    resources: {cpu: 2, memory: 4Gi, storage: 0Gi}\n"));
    EXPECT_EQ(catalog.bundles[0].resources, (Resources{"2", "4Gi", "0Gi"}));
    catalog = parse_ok(module_with("    resources: {cpu: 0.5, memory: 1e3, storage: '43000m'}\n"));
    // Only the unquoted number is rewritten: 1e3 becomes "1000", while the quoted '43000m' is kept
    // character for character.
    EXPECT_EQ(catalog.bundles[0].resources, (Resources{"0.5", "1000", "43000m"}));
    // Numbers are written back in positional decimal digits, never with an exponent.
    catalog = parse_ok(module_with("    resources: {cpu: 1.5e-7, memory: 1e20, storage: -2.5E+3}\n"));
    // The exponent moves the decimal point: 1.5e-7 gains zeros after the point, 1e20 becomes a 1
    // with twenty zeros, beyond 64 bits, and -2.5E+3 becomes -2500, sign kept.
    EXPECT_EQ(catalog.bundles[0].resources, (Resources{"0.00000015", "100000000000000000000", "-2500"}));
}

TEST(CatalogReader, ReadsChartLocations) {
    // A chart may carry several location keys, and the first usable one wins in the order
    // repository, uri, local, whatever their order in the document. Chart d has a usable
    // repository and uri and takes the repository. In e the repository has no scheme and in f it
    // is a number, so each is passed over without an error and the next key is used. Only a chart
    // with no usable key is refused.
    Bundle catalog = parse_ok(
        module_with("    charts:\n"
                    "      - {name: a, version: '1', repository: 'HTTPS://Charts.Example.org'}\n"
                    "      - {name: b, version: '1', uri: 'oci://registry.example/charts/b'}\n"
                    "      - {name: c, version: '1', local: ./charts/c}\n"
                    "      - {name: d, version: '1', repository: 'https://r.example/x', uri: 'oci://u.example/y'}\n"
                    "      - {name: e, version: '1', repository: charts.example.org, uri: 'oci://u.example/e'}\n"
                    "      - {name: f, version: '1', repository: 5, local: ./f}\n"
                    "      - {name: g, version: '1', comment: x, local: ./g}\n"
                    "      - {name: h, version: '1', local: ./h, local: ./h2, uri: 'https://h.example'}\n"));
    const auto& charts = catalog.bundles[0].charts;
    ASSERT_EQ(charts.size(), 8u);
    EXPECT_EQ(charts[0].location.key(), "repository");
    // The address is normalised, not copied: scheme and host go to lower case and an empty path
    // becomes `/`.
    EXPECT_EQ(charts[0].location.text(), "https://charts.example.org/");
    EXPECT_EQ(charts[1].location.key(), "uri");
    EXPECT_EQ(charts[1].location.text(), "oci://registry.example/charts/b");
    EXPECT_EQ(charts[2].location.key(), "local");
    EXPECT_EQ(charts[2].location.text(), "./charts/c");
    EXPECT_EQ(charts[3].location.key(), "repository");
    EXPECT_EQ(charts[4].location.key(), "uri");
    EXPECT_EQ(charts[5].location.key(), "local");
    EXPECT_EQ(charts[6].location.text(), "./g");
    // The repeated `local` is not reported as a duplicate, and `uri` is chosen ahead of it.
    EXPECT_EQ(charts[7].location.key(), "uri");
    EXPECT_FALSE(charts[0].namespace_.has_value());
    EXPECT_FALSE(charts[0].timeout.has_value());
    EXPECT_FALSE(charts[0].values.has_value());
}

TEST(CatalogReader, ReadsValueProviderReferences) {
    // A reference to a value provider is either a bare id or a map with `id` and an optional
    // `transform`, and both forms may stand in the same list.
    Bundle catalog =
        parse_ok(module_with("    charts:\n"
                             "      - name: a\n"
                             "        version: '1'\n"
                             "        local: ./a\n"
                             "        namespace: other\n"
                             "        timeout: 10m\n"
                             "        values: {replicas: 2}\n"
                             "        secret-providers: [harbor-pull-secret]\n"
                             "        value-providers:\n"
                             "          - cluster-issuer\n"
                             "          - id: platform-core\n"
                             "            transform: {a.b: data.x}\n"
                             "          - {id: installed-modules, transform: }\n"));
    const Chart& chart = catalog.bundles[0].charts[0];
    EXPECT_EQ(chart.namespace_, "other");
    EXPECT_EQ(chart.timeout, "10m");
    EXPECT_EQ(chart.values, json::parse(R"({"replicas": 2})"));
    EXPECT_EQ(chart.secret_providers, std::vector<std::string>{"harbor-pull-secret"});
    ASSERT_EQ(chart.value_providers.size(), 3u);
    // No transform and an empty transform are kept apart: a bare id has none, while `transform:`
    // with nothing after it, as in the third reference, gives an empty map. Merging the two would
    // lose what the document said.
    EXPECT_EQ(chart.value_providers[0], (ValueProviderRef{"cluster-issuer", std::nullopt}));
    EXPECT_EQ(chart.value_providers[1], (ValueProviderRef{"platform-core", TextMap{{"a.b", "data.x"}}}));
    EXPECT_EQ(chart.value_providers[2], (ValueProviderRef{"installed-modules", TextMap{}}));
}

TEST(CatalogReader, ReadsOperators) {
    // The method follows from the keys present. Operator a has only a manifest path and is read as
    // Kubectl; b has a manifest path and a repository, and the chart location wins, so it is read
    // as Helm.
    Bundle catalog = parse_ok(module_with(
        "    operators:\n"
        "      - {name: a, version: '1', namespace: n, kubectl_yaml_path: manifests/a.yaml}\n"
        "      - {name: b, version: '1', namespace: n, kubectl_yaml_path: m.yaml, repository: 'https://r.example'}\n"
        "      - {name: c, version: '1', namespace: n, uri: 'oci://r.example/c', values: {x: 1}}\n"));
    const auto& operators = catalog.bundles[0].operators;
    ASSERT_EQ(operators.size(), 3u);
    // std::get throws when the variant holds another alternative, so these lines check which
    // method was chosen as well as its content.
    EXPECT_EQ(std::get<DeploymentMethod::Kubectl>(operators[0].method.kind).yaml_path, "manifests/a.yaml");
    EXPECT_EQ(std::get<DeploymentMethod::Helm>(operators[1].method.kind).location.text(), "https://r.example/");
    EXPECT_EQ(operators[2].values, json::parse(R"({"x": 1})"));
    EXPECT_FALSE(operators[0].values.has_value());
}

TEST(CatalogReader, ReadsForecastsAndChildren) {
    // A forecast is an unsigned integer and may be written in hexadecimal, 0x10 being 16. An
    // explicit null counts as no forecast, whereas the quoted '2400' and -1 are refused in the
    // malformed documents.
    EXPECT_EQ(parse_ok(module_with("    forecast: 2400\n")).bundles[0].forecast, 2400u);
    EXPECT_EQ(parse_ok(module_with("    forecast: 0x10\n")).bundles[0].forecast, 16u);
    EXPECT_FALSE(parse_ok(module_with("    forecast: ~\n")).bundles[0].forecast.has_value());
    EXPECT_TRUE(parse_ok(module_with("    system: True\n")).bundles[0].system);

    // Children are read by the same rules as modules, to further levels: the grandchild is written
    // as a flow map inside a block list and must still be found two levels down.
    Bundle catalog = parse_ok(module_with(
        "    dependencies: [00000000-0000-0000-0000-000000000001]\n"
        "    children:\n"
        "      - id: 00000000-0000-0000-0000-000000000002\n"
        "        name: child\n"
        "        version: '1'\n"
        "        namespace: c\n"
        "        description: d\n"
        "        children:\n"
        "          - {id: 00000000-0000-0000-0000-000000000003, name: g, version: '1', namespace: g, description: d}\n"));
    EXPECT_EQ(catalog.bundles[0].dependencies.size(), 1u);
    EXPECT_EQ(catalog.bundles[0].children[0].children[0].id.to_string(), "00000000-0000-0000-0000-000000000003");
}

// Every malformed document is refused with its message, where it lies and the
// line and column of the fault.
TEST(CatalogReader, RefusesMalformedDocuments) {
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"values: {}\n", "missing field `bundles` at line 1 column 1"},
        {"---\n", "missing field `bundles` at line 2 column 1"},
        {"- a\n", "invalid type: sequence, expected struct Bundle at line 1 column 1"},
        {"bundles: []\nbundles: []\n", "duplicate field `bundles` at line 2 column 1"},
        {"bundles: []\nvalues: ~\n", "values: invalid type: unit value, expected a map at line 2 column 9"},
        {"bundles: []\nsecret-providers: {a: {}}\n", "secret-providers.a: missing field `secret` at line 2 column 23"},
        {"bundles: []\nsecret-providers:\n  a:\n    secret: {namespace: n, name: s}\n",
         "secret-providers.a.secret: missing field `type` at line 4 column 13"},
        {"bundles: []\nsecret-providers:\n  a:\n    secret: {namespace: n, name: s, type: Opaque}\n",
         "secret-providers.a.secret.type: unknown variant `Opaque`, expected one of `opaque`, `tls`, "
         "`dockerconfigjson` at line 4 column 43"},
        {"bundles: []\nsecret-providers:\n  a:\n    secret: {namespace: n, name: s, type: tls, labels: ~}\n",
         "secret-providers.a.secret.labels: invalid type: unit value, expected a map at line 4 column 56"},
        {"bundles: []\nsecret-providers:\n  a:\n    secret: {namespace: [n], name: s, type: tls}\n",
         "secret-providers.a.secret.namespace: invalid type: sequence, expected a string at line 4 column 25"},
        {"bundles: {}\n", "bundles: invalid type: map, expected a sequence at line 1 column 10"},
        {"bundles: [5]\n", "bundles[0]: invalid type: integer `5`, expected struct BundleDeployer at line 1 column 11"},
        {"bundles:\n  - {name: n, version: v, namespace: s}\n", "bundles[0]: missing field `id` at line 2 column 5"},
        {"bundles:\n  - {id: 00000000000000000000000000000001, name: n, version: v, namespace: s}\n",
         "bundles[0]: missing field `description` at line 2 column 5"},
        {"bundles:\n  - {id: 0000000000000000000000000000001, name: n}\n",
         "bundles[0].id: UUID parsing failed: invalid length: expected length 32, 36, 38 or 45, found 31 at line 2 "
         "column 10"},
        {"bundles:\n  - {id: [1], name: n}\n",
         "bundles[0].id: invalid type: sequence, expected a formatted UUID string at line 2 column 10"},
        {module_with("    system: yes\n"),
         "bundles[0].system: invalid type: string \"yes\", expected a boolean at line 7 column 13"},
        {module_with("    forecast: '2400'\n"),
         "bundles[0].forecast: invalid type: string \"2400\", expected u64 at line 7 column 15"},
        {module_with("    forecast: -1\n"),
         "bundles[0].forecast: invalid type: integer `-1`, expected u64 at line 7 column 15"},
        {module_with("    dependencies: [x]\n"),
         "bundles[0].dependencies[0]: UUID parsing failed: invalid length: expected length 32, 36, 38 or 45, found 1 at "
         "line 7 column 20"},
        {module_with("    resources: {cpu: '', memory: 1Gi, storage: 1Gi}\n"),
         "bundles[0].resources.cpu: resources.cpu must not be empty at line 7 column 22"},
        {module_with("    resources: {cpu: abc, memory: 1Gi, storage: 1Gi}\n"),
         "bundles[0].resources.cpu: invalid resources.cpu quantity 'abc': quantity parsing failed at line 7 column 22"},
        {module_with("    resources: {cpu: 1, memory: 123456789012345678901234567890, storage: 1Gi}\n"),
         "bundles[0].resources.memory: invalid resources.memory quantity '123456789012345678901234567890': decimal "
         "parsing failed at line 7 column 33"},
        {module_with("    resources: {cpu: 2}\n"), "bundles[0].resources: missing field `memory` at line 7 column 16"},
        {module_with("    resources: {}\n"), "bundles[0].resources: missing field `cpu` at line 7 column 16"},
        {module_with("    resources: {cpu: true, memory: 1Gi, storage: 1Gi}\n"),
         "bundles[0].resources.cpu: invalid type: boolean `true`, expected Quantity at line 7 column 22"},
        {module_with("    resources: {cpu: ~, memory: 1Gi, storage: 1Gi}\n"),
         "bundles[0].resources.cpu: invalid type: unit value, expected Quantity at line 7 column 22"},
        {module_with("    charts: [{name: a, local: ./a}]\n"),
         "bundles[0].charts[0]: missing field `version` at line 7 column 14"},
        {module_with("    charts: [{version: '1', local: ./a}]\n"),
         "bundles[0].charts[0]: missing field `name` at line 7 column 14"},
        {module_with("    charts: [{name: a, version: '1', repository: charts.example.org}]\n"),
         "bundles[0].charts[0]: data did not match any variant of untagged enum ChartLocation at line 7 column 14"},
        {module_with("    charts: [{name: a, version: '1', local: 5}]\n"),
         "bundles[0].charts[0]: data did not match any variant of untagged enum ChartLocation at line 7 column 14"},
        {module_with("    charts: [{name: a, version: '1'}]\n"),
         "bundles[0].charts[0]: data did not match any variant of untagged enum ChartLocation at line 7 column 14"},
        {module_with("    charts: [{name: a, version: '1', local: !path ./a}]\n"),
         "bundles[0].charts[0].local: untagged and internally tagged enums do not support enum input at line 7 column "
         "45"},
        {module_with("    charts: [{name: a, version: '1', local: ./a, value-providers: [{id: x, extra: 1}]}]\n"),
         "bundles[0].charts[0].value-providers[0]: unknown field `extra`, expected `id` or `transform` at line 7 "
         "column 76"},
        {module_with("    charts: [{name: a, version: '1', local: ./a, value-providers: [{transform: {}}]}]\n"),
         "bundles[0].charts[0].value-providers[0]: missing field `id` at line 7 column 68"},
        {module_with("    charts: [{name: a, version: '1', local: ./a, value-providers: [{id: x, id: y}]}]\n"),
         "bundles[0].charts[0].value-providers[0]: duplicate field `id` at line 7 column 76"},
        {module_with("    charts: [{name: a, version: '1', local: ./a, value-providers: [{id: x, transform: ~}]}]\n"),
         "bundles[0].charts[0].value-providers[0].transform: invalid type: unit value, expected a map at line 7 "
         "column 87"},
        {module_with("    charts: [{name: a, version: '1', local: ./a, value-providers: [5]}]\n"),
         "bundles[0].charts[0].value-providers[0]: invalid type: integer `5`, expected a value-provider id string or a "
         "`{ id, transform }` map at line 7 column 68"},
        {module_with("    charts: [{name: a, version: '1', local: ./a, value-providers: [true]}]\n"),
         "bundles[0].charts[0].value-providers[0]: invalid type: boolean `true`, expected a value-provider id string "
         "or a `{ id, transform }` map at line 7 column 68"},
        {module_with("    charts: [{name: a, version: '1', local: ./a, value-providers: [[x]]}]\n"),
         "bundles[0].charts[0].value-providers[0]: invalid type: sequence, expected a value-provider id string or a "
         "`{ id, transform }` map at line 7 column 68"},
        {module_with("    charts: [{name: a, version: '1', local: ./a, values: !tag {}}]\n"),
         "bundles[0].charts[0].values: invalid type: enum, expected any valid JSON value at line 7 column 58"},
        {module_with("    charts: [{name: a, version: '1', local: ./a, values: {n: 99999999999999999999}}]\n"),
         "bundles[0].charts[0].values.n: JSON number out of range at line 7 column 62"},
        {module_with("    operators: [{name: a, version: '1', namespace: n}]\n"),
         "bundles[0].operators[0]: data did not match any variant of untagged enum DeploymentMethod at line 7 column "
         "17"},
        {module_with("    operators: [{name: a, version: '1', kubectl_yaml_path: a.yaml}]\n"),
         "bundles[0].operators[0]: missing field `namespace` at line 7 column 17"},
        {module_with("    operators: 5\n"),
         "bundles[0].operators: invalid type: integer `5`, expected a sequence at line 7 column 16"},
        {module_with("    children: [{id: 00000000000000000000000000000002, name: c}]\n"),
         "bundles[0].children[0]: missing field `version` at line 7 column 16"},
    };
    // The whole message is compared, so a change to the wording, the path or the position shows up
    // here; the document is printed to tell which case failed.
    for (const Case& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

// What the reader quotes of the document in an error is an excerpt of at
// most 100 bytes, cut with "…" and escaped, inside the message's own words,
// however long the key, number or text and whatever characters it holds.
TEST(CatalogReader, QuotesTheDocumentShortAndEscaped) {
    // The sizes lie far above the limits they test. The key and the word consist of the same
    // letter, so one expected excerpt serves both. The word, at 3,000 bytes, is still too long for
    // an implicit key, which is why the path case writes it after `?`.
    const std::string key(3'000'000, 'k');
    const std::string word(3'000, 'k');
    const std::string digits(300'000, '9');
    const std::string excerpt_of_key = std::string(100, 'k') + "…";  // of the key and the word
    const std::string excerpt_of_digits = std::string(100, '9') + "…";
    struct Case {
        std::string text;
        std::string error;
    };
    // In the case with control characters the raw string hands the backslash escapes to the YAML
    // parser, which turns them into real characters. The message must then show them as visible
    // escapes, so that the escape character, the carriage return and the right-to-left override
    // never reach a terminal as they are.
    const Case cases[] = {
        // An implicit key is at most 1,024 bytes long; an explicit one is not.
        {module_with(
             "    charts:\n      - name: a\n        version: '1'\n        local: ./a\n        value-providers:\n"
             "          - id: x\n            ? " +
             key + "\n            : 1\n"),
         "bundles[0].charts[0].value-providers[0]: unknown field `" + excerpt_of_key +
             "`, expected `id` or `transform` at line 13 column 15"},
        {module_with(
             R"(    charts: [{name: a, version: '1', local: ./a, value-providers: [{id: x, "\e[2J\r\u202Eb\x7F\x85": 1}]}])"
             "\n"),
         "bundles[0].charts[0].value-providers[0]: unknown field `\\u{1b}[2J\\r\\u{202e}b\\u{7f}\\u{85}`, expected `id` "
         "or `transform` at line 7 column 76"},
        {module_with("    resources: {cpu: 1, memory: " + digits + ", storage: 1Gi}\n"),
         "bundles[0].resources.memory: invalid resources.memory quantity '" + excerpt_of_digits +
             "': decimal parsing failed at line 7 column 33"},
        {module_with("    system: " + digits + "\n"), "bundles[0].system: invalid type: integer `" + excerpt_of_digits +
                                                          "`, expected a boolean at line 7 column 13"},
        {module_with("    system: '" + word + "'\n"),
         "bundles[0].system: invalid type: string \"" + excerpt_of_key + "\", expected a boolean at line 7 column 13"},
        {"bundles: []\nsecret-providers:\n  p:\n    secret: {namespace: n, name: s, type: " + word + "}\n",
         "secret-providers.p.secret.type: unknown variant `" + excerpt_of_key +
             "`, expected one of `opaque`, `tls`, `dockerconfigjson` at line 4 column 43"},
        // The path names the key the fault lies under by its excerpt too.
        {"bundles: []\nvalues:\n  ? " + word + "\n  : " + digits + "\n",
         "values." + excerpt_of_key + ": JSON number out of range at line 4 column 5"},
    };
    for (const Case& c : cases) {
        // Parsed once and kept, because the inputs run to millions of bytes and two checks use the
        // message.
        const std::string error = parse_error(c.text);
        EXPECT_EQ(error, c.error);
        // A cut excerpt takes 103 bytes, 100 of the text and three for the `…` in UTF-8, so the
        // message stays short even for a key of three million bytes.
        EXPECT_LT(error.size(), 1024u);
    }
}

TEST(CatalogReader, BoundsTheNestingDepth) {
    // The brackets add to the two maps around them, the root and `values`. 130 lists must exceed
    // the limit and 120 must not; the exact limit lies between and is not fixed here. The message
    // has to start with the limit's text, so no key path stands before it.
    std::string deep = "bundles: []\nvalues:\n  v: " + std::string(130, '[') + std::string(130, ']') + "\n";
    EXPECT_EQ(parse_error(deep).find("recursion limit exceeded"), 0u) << parse_error(deep);
    std::string fine = "bundles: []\nvalues:\n  v: " + std::string(120, '[') + std::string(120, ']') + "\n";
    // The result is not needed: the helper itself records a failure if the document is refused.
    parse_ok(fine);
}

// A target's segments each nest its value one level deeper in the chart
// values, so a target deeper than values may nest never reaches a deploy.
TEST(CatalogReader, RefusesATransformTargetDeeperThanValuesNest) {
    // Starts with one segment and adds max_target_segments - 1 more, which gives exactly the 128
    // allowed; the extra `.a` makes 129, the count the error must name.
    std::string deepest_allowed = "a";
    for (std::size_t i = 1; i < max_target_segments; ++i) deepest_allowed += ".a";
    const std::string too_deep = deepest_allowed + ".a";
    struct Case {
        const char* name;
        std::string text;
    };
    // Builds the same three documents for whichever target is given, one for each place that takes
    // a mapping, so the accepted and the refused run differ only in the target's length.
    const auto cases = [](const std::string& target) {
        return std::vector<Case>{
            {"a value provider's mapping",
             "bundles: []\nvalue-providers:\n  platform-core:\n    mapping: {'" + target + "': data.x}\n"},
            {"a secret provider's mapping",
             "bundles: []\nsecret-providers:\n  platform-core-smtp:\n    secret: {namespace: n, name: s, type: opaque, "
             "mapping: {'" +
                 target + "': data.x}}\n"},
            {"a chart's transform", module_with("    charts:\n"
                                                "      - {name: a, version: '1', local: ./a, value-providers: "
                                                "[{id: platform-core, transform: {'" +
                                                target + "': data.x}}]}\n")},
        };
    };
    for (const Case& c : cases(deepest_allowed)) {
        // The loop body is the same for the three places, so the trace is what names the one that
        // failed.
        SCOPED_TRACE(c.name);
        parse_ok(c.text);
    }
    for (const Case& c : cases(too_deep)) {
        SCOPED_TRACE(c.name);
        const std::string error = parse_error(c.text);
        // The target with 129 segments is 257 bytes long and is therefore quoted only as an
        // excerpt. The check looks for its beginning and, separately, for the segment count after
        // it.
        EXPECT_NE(error.find("invalid provider transform: target `a.a.a"), std::string::npos) << error;
        EXPECT_NE(error.find("has 129 segments, more than the 128 values may nest"), std::string::npos) << error;
        EXPECT_LT(error.size(), 1024u);
    }
}

TEST(CatalogReader, RefusesMoreTransformMapsThanTheBound) {
    // Builds one module with the given number of charts, each holding exactly one transform, so
    // the number of charts equals the number of transform maps.
    const auto with_transforms = [](std::size_t count) {
        std::string charts = "    charts:\n";
        for (std::size_t i = 0; i < count; ++i)
            charts += "      - {name: c" + std::to_string(i) +
                      ", version: '1', local: ./c, value-providers: [{id: platform-core, transform: {a: data.x}}]}\n";
        return module_with(charts);
    };
    // Exactly at the bound the catalog is accepted. The refused texts below reach 1025 in two
    // ways, as 1024 charts plus one provider mapping and as 1025 charts, so the count has to cover
    // the catalog as a whole.
    EXPECT_EQ(parse_ok(with_transforms(max_catalog_transform_maps)).bundles[0].charts.size(),
              max_catalog_transform_maps);
    // Providers' mappings count too: one more than the charts' make it too many.
    for (const std::string& text : {with_transforms(max_catalog_transform_maps) +
                                        "value-providers:\n  platform-core:\n    mapping: {a: data.x}\n",
                                    with_transforms(max_catalog_transform_maps + 1)})
        EXPECT_EQ(parse_error(text).find("the catalog holds 1025 transform maps, more than the 1024 it may hold"), 0u)
            << parse_error(text);
}

TEST(CatalogReader, WantsExactlyOneDocument) {
    // Empty text and a lone comment hold no document at all, which is a different fault from
    // `---`, where a document exists but lacks its keys.
    EXPECT_NE(parse_error("").find("end of input"), std::string::npos);
    EXPECT_NE(parse_error("# only a comment\n").find("end of input"), std::string::npos);
    // The second document is well formed and identical to the first, yet the text is refused
    // instead of one of them being picked.
    EXPECT_NE(parse_error("bundles: []\n---\nbundles: []\n").find("more than one YAML document"), std::string::npos);
    // For broken YAML syntax only the mention of a line is checked, not the wording around it.
    EXPECT_NE(parse_error("bundles: [\n").find("line"), std::string::npos);
}

}  // namespace
}  // namespace installer_commons::engine::catalog
