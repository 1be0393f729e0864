/*
 * Checks the bundle executor against small catalogs, some built in code and some parsed from YAML.
 * The first tests cover applicability, the hand-over to the run, durations, steps and the
 * fingerprint, with expected numbers and bytes written out. The `BundleValidation` fixture then
 * runs `validate` and compares the debug text of each error, order included. Its registry host is
 * set by default, so a test sees a registry error only after clearing it.
 */
#include "commons/engine/bundle/bundle_executor.h"

#include <cstdlib>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commons/config/config_test_support.h"
#include "commons/config/registry_credentials.h"

#include "commons/engine/catalog/bundle_catalog_loading.h"
#include "commons/engine/core/context.h"
#include "commons/engine/core/fingerprint.h"
#include "commons/platform/yaml/json_value.h"
#include "tests/support/fake_resolver.h"

namespace installer_commons::engine::bundle {
namespace {

using catalog::BundleDeployer;
using catalog::Chart;
using installer_tests::FakeResolver;

// Fills only the last byte, so `uuid(0x0a)` equals the id ending in 0a in the YAML catalogs below.
base::Uuid uuid(std::uint8_t last) {
    base::Uuid::Bytes bytes{};
    bytes[15] = last;
    return base::Uuid(bytes);
}

// A catalog that fails to parse fails the test but does not stop it: the test goes on with an
// empty catalog, so further failures may follow from the first.
catalog::Bundle parse(std::string_view text) {
    auto catalog = catalog::parse_bundle_catalog(text);
    EXPECT_TRUE(catalog) << (catalog ? "" : catalog.error().chained_text());
    return catalog.value_or(catalog::Bundle{});
}

Context context_with(config::Config config) { return Context(std::move(config), "/tmp/unused-state-dir"); }

// `products` is set even for an empty list, which makes `selecting({})` differ from a default
// configuration.
config::Config selecting(std::vector<base::Uuid> ids) {
    config::Config config;
    config.products = config::BundleInput{};
    config.products->bundles_to_install = std::move(ids);
    return config;
}

Chart chart(std::string name, std::string version, std::optional<std::string> namespace_ = std::nullopt) {
    Chart result;
    result.name = std::move(name);
    result.version = std::move(version);
    result.namespace_ = std::move(namespace_);
    return result;
}

// Charts without a namespace are looked up in "apps", the namespace given to each module here. The
// operators are default ones, as the estimate uses only their number.
BundleDeployer module(std::uint8_t id, std::vector<Chart> charts, std::size_t operators = 0,
                      std::optional<std::uint64_t> forecast = std::nullopt) {
    BundleDeployer entry;
    entry.id = uuid(id);
    entry.name = "module " + std::to_string(id);
    entry.namespace_ = "apps";
    entry.charts = std::move(charts);
    entry.operators.resize(operators);
    entry.forecast = forecast;
    return entry;
}

TEST(BundleExecutor, FixedAnswers) {
    const BundleExecutor executor(catalog::Bundle{});
    EXPECT_EQ(executor.name(), "Bundle");
    EXPECT_EQ(executor.id(), "bundle");
    EXPECT_TRUE(executor.reports_own_progress());
    const auto tools = executor.required_tools();
    ASSERT_EQ(tools.size(), 2u);
    EXPECT_EQ(tools[0].name, "helm");
    EXPECT_EQ(tools[0].source.kind, ToolSource::Kind::zip_archive);
    EXPECT_TRUE(tools[0].source.location.ends_with("/helm-v4.0.0-windows-amd64.zip")) << tools[0].source.location;
    EXPECT_EQ(tools[0].version_args, (std::vector<std::string>{"version", "--short"}));
    EXPECT_EQ(tools[0].version, "4.0.0");
    EXPECT_EQ(tools[1], kubectl_requirement());
    // The executor is const, yet hands out its cache for use; a new executor starts with both
    // collections empty.
    executor.cache().with_entries([](DeploymentCache::Entries& entries) {
        EXPECT_TRUE(entries.counters.empty());
        EXPECT_TRUE(entries.lists.empty());
    });
}

TEST(BundleExecutor, AppliesOnlyWithModulesAndASelection) {
    catalog::Bundle with_module;
    with_module.bundles.push_back(module(1, {}));
    const BundleExecutor executor(with_module);

    Context context = context_with(config::Config{});
    // A module recorded as installed does not count as a selection, so the step still does not
    // apply.
    context.state.installed_modules = {uuid(1)};
    EXPECT_FALSE(executor.is_applicable(context));
    // Here `products` is present but selects nothing, the second way for the answer to be no.
    context.config = selecting({});
    EXPECT_FALSE(executor.is_applicable(context));
    // Id 9 is not in the catalog. Any selection is enough to apply; naming the unknown module is
    // the job of `validate`.
    context.config = selecting({uuid(9)});
    EXPECT_TRUE(executor.is_applicable(context));
    // The same selection no longer applies once the catalog has no modules.
    EXPECT_FALSE(BundleExecutor(catalog::Bundle{}).is_applicable(context));
}

TEST(BundleExecutor, ExecuteHandsTheCatalogToTheRun) {
    Context context = context_with(config::Config{});
    // No run was given, so the executor must answer with a failure instead of calling an empty
    // function.
    auto missing = BundleExecutor(catalog::Bundle{}).execute(context, {});
    ASSERT_FALSE(missing);

    catalog::Bundle with_module;
    with_module.bundles.push_back(module(1, {}));
    std::size_t seen = 0;
    // The lambda writes to `seen` by reference, which shows both that the run was called and that
    // it received the executor's catalog.
    const BundleExecutor executor(with_module, [&](const catalog::Bundle& bundle, Context&, std::stop_token) {
        seen = bundle.bundles.size();
        return base::Status{};
    });
    EXPECT_TRUE(executor.execute(context, {}));
    EXPECT_EQ(seen, 1u);
}

// Runs the free function over a table, one entry per rule of the estimate. The first two cases
// differ in their formula: 180 + 5 + 90 + 60 = 335 without a forecast, 2 * 600 / 3 + 5 = 405 with
// one.
TEST(EstimatedDuration, CountsChartsStillToInstall) {
    Context context = context_with(config::Config{});
    const auto deployed = [](std::string chart, std::string namespace_) {
        return helm::DeployedChart{
            .name = "release", .chart = std::move(chart), .namespace_name = std::move(namespace_)};
    };
    struct Case {
        const char* name;
        BundleDeployer entry;
        std::optional<helm::DeployedCharts> deployed_charts;
        std::uint64_t expected;
    };
    // Without a forecast, two new charts cost 2 * 180 + 60 = 420 and one costs 180 + 60 = 240. A
    // forecast without charts is returned as it is, so the two operators add nothing to 600. In
    // the last case 2 * forecast stops at the maximum, and dividing by the two charts leaves half
    // of it.
    const Case cases[] = {
        {"no forecast, one of two charts deployed, one operator",
         module(1, {chart("a", "1.0"), chart("b", "2.0", "infra")}, 1),
         helm::DeployedCharts{deployed("b-2.0", "infra")}, 335},
        {"forecast, one of three charts deployed",
         module(1, {chart("a", "1"), chart("b", "1"), chart("c", "1")}, 0, 600),
         helm::DeployedCharts{deployed("c-1", "apps")}, 405},
        {"forecast without charts", module(1, {}, 2, 600), helm::DeployedCharts{}, 600},
        {"nothing known deployed", module(1, {chart("a", "1"), chart("b", "1")}, 0), std::nullopt, 420},
        {"another version counts as new", module(1, {chart("a", "1")}), helm::DeployedCharts{deployed("a-2", "apps")},
         240},
        {"another namespace counts as new", module(1, {chart("a", "1")}),
         helm::DeployedCharts{deployed("a-1", "other")}, 240},
        {"children are not counted",
         [] {
             // The parent has no charts, operators or forecast of its own, so only the fixed 60
             // remains; counting the child's chart would add to it.
             BundleDeployer parent = module(1, {});
             parent.children.push_back(module(2, {chart("a", "1")}));
             return parent;
         }(),
         std::nullopt, 60},
        {"a huge forecast does not wrap", module(1, {chart("a", "1"), chart("b", "1")}, 0, ~std::uint64_t{0}),
         std::nullopt, ~std::uint64_t{0} / 2},
    };
    for (const Case& c : cases) {
        // Set anew for each case, because the context is shared by the whole loop. A missing set
        // and an empty one both mean that nothing is deployed.
        context.deployed_charts = c.deployed_charts;
        EXPECT_EQ(estimated_duration(c.entry, context), c.expected) << c.name;
    }
}

TEST(BundleExecutor, DurationOfTheStepCoversEveryTopLevelModule) {
    catalog::Bundle bundle;
    bundle.bundles = {module(1, {chart("a", "1")}), module(2, {}, 0, 100)};
    // A forecast of 1000 on a child would stand out in the sum if children were counted.
    bundle.bundles[0].children.push_back(module(3, {}, 0, 1000));
    const BundleExecutor executor(bundle);
    // Module 1 costs 180 + 60 = 240 although only module 2 is selected, and module 2 adds its
    // forecast of 100.
    EXPECT_EQ(executor.estimated_duration(context_with(selecting({uuid(2)}))), 240u + 100u);
}

// Only module 1 is selected. Module 2 joins as a system module and module 3 as a dependency, which
// must come before the module needing it.
TEST(BundleExecutor, StepsFollowTheInstallOrder) {
    catalog::Bundle bundle;
    bundle.bundles = {module(1, {chart("a", "1")}), module(2, {}, 0, 100), module(3, {}, 1)};
    bundle.bundles[0].dependencies = {uuid(3)};
    bundle.bundles[1].system = true;
    const BundleExecutor executor(bundle);
    Context context = context_with(selecting({uuid(1)}));
    // The weights are the single estimates: 100 is module 2's forecast, 150 is 90 for an operator
    // plus 60, and 240 is 180 for a chart plus 60.
    EXPECT_EQ(executor.steps(context),
              (std::vector<StepInfo>{{"00000000-0000-0000-0000-000000000002", "Installing module 2", 100},
                                     {"00000000-0000-0000-0000-000000000003", "Installing module 3", 150},
                                     {"00000000-0000-0000-0000-000000000001", "Installing module 1", 240}}));

    // Closes the cycle 1 -> 3 -> 1. The executor above holds its own copy of the catalog, so a new
    // one is needed to see the change.
    bundle.bundles[2].dependencies = {uuid(1)};
    EXPECT_TRUE(BundleExecutor(bundle).steps(context).empty());
}

// Builds the hashed bytes by hand, so a change in what is written, or in its order, shows up even
// when the fingerprint stays consistent with itself.
TEST(BundleExecutor, FingerprintCoversSelectionAndRegistryAccountOnly) {
    const BundleExecutor executor(catalog::Bundle{});

    // 1, then two ids, then 1, the host and the user name, each text ended by 0xFF.
    std::vector<std::uint8_t> expected = {1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0};
    // The same order as in the selection below, 2 before 1, not sorted.
    for (std::uint8_t id : {2, 1}) {
        auto bytes = uuid(id).bytes();
        expected.insert(expected.end(), bytes.begin(), bytes.end());
    }
    // The presence mark of the credentials, eight bytes long like the one for the products.
    expected.insert(expected.end(), {1, 0, 0, 0, 0, 0, 0, 0});
    for (std::string_view text : {"registry.example.org", "robot"}) {
        expected.insert(expected.end(), text.begin(), text.end());
        // 0xFF cannot occur in UTF-8, so the end mark keeps the pairs "ab", "c" and "a", "bc"
        // apart.
        expected.push_back(0xFF);
    }
    Context context = context_with(selecting({uuid(2), uuid(1)}));
    context.environment = base::Environment{{config::harbor_host_variable, "registry.example.org"},
                                            {config::harbor_username_variable, "robot"},
                                            {config::harbor_password_variable, "first"}};
    const std::string fingerprint = executor.fingerprint(context);
    EXPECT_EQ(fingerprint, fingerprint_hex(expected));

    // Changes two inputs that are left out of the fingerprint, the product values and the registry
    // password. The result must be the same as before.
    context.config.products->values = platform::yaml::JsonValue(nlohmann::json{{"changed", true}});
    context.environment.set_variable(config::harbor_password_variable, "second");
    EXPECT_EQ(executor.fingerprint(context), fingerprint);
    // The same two modules in the other order count as a different input.
    context.config.products->bundles_to_install = {uuid(1), uuid(2)};
    EXPECT_NE(executor.fingerprint(context), fingerprint);

    context = context_with(config::Config{});
    context.environment = base::Environment{{config::harbor_host_variable, ""}};
    // With neither products nor credentials, only the two presence marks are hashed, eight zero
    // bytes each.
    EXPECT_EQ(executor.fingerprint(context), fingerprint_hex(std::vector<std::uint8_t>(16, 0)));
}

// Validation: every check with its exact errors, in the fixed order.
class BundleValidation : public ::testing::Test {
protected:
    // Validates with a fresh executor and context and returns the errors as debug texts. An empty
    // result means that validation passed.
    std::vector<std::string> errors(const catalog::Bundle& bundle, const config::Config& config,
                                    checks::Http01Environment http01 = {}, std::stop_token stop = {}) const {
        const BundleExecutor executor(bundle, {}, std::move(http01));
        Context context = context_with(config);
        context.environment = environment;
        auto found = executor.validate(context, std::move(stop));
        if (!found) return {};
        // Passing must be told by a missing list; an empty list would otherwise look the same as a
        // pass to these tests.
        EXPECT_FALSE(found->empty());
        std::vector<std::string> texts;
        for (const config::ConfigError& error : *found) texts.push_back(config::to_debug(error));
        return texts;
    }

    // A test may change this before calling `errors`, which copies it into the context. gtest
    // builds a new fixture for each test, so such a change does not reach the next one.
    base::Environment environment{{config::harbor_host_variable, "registry.example.org"},
                                  {config::harbor_username_variable, ""},
                                  {config::harbor_password_variable, ""}};
};

// Entry A has a child C and is followed by B, so the charts are visited depth first as c1, c2, c3.
// Each chart refers to at least one provider that must be reported, which makes that order visible
// in the errors.
constexpr const char* checked_catalog = R"yaml(bundles:
  - id: 00000000-0000-0000-0000-00000000000a
    name: A
    version: "1"
    namespace: a
    description: a
    charts:
      - name: c1
        version: "1"
        local: ./c1
        secret-providers: [harbor-pull-secret, platform-core-smtp, nope, ""]
        value-providers: [cluster-issuer, installed-modules, {id: platform-core, transform: {x: y}}, mystery]
    children:
      - id: 00000000-0000-0000-0000-00000000000c
        name: C
        version: "1"
        namespace: c
        description: c
        charts:
          - name: c2
            version: "1"
            local: ./c2
            secret-providers: [cluster-issuer-dns01]
            value-providers: [{id: cluster-issuer, transform: {}}]
  - id: 00000000-0000-0000-0000-00000000000b
    name: B
    version: "1"
    namespace: b
    description: b
    charts:
      - {name: c3, version: "1", local: ./c3, secret-providers: [later], value-providers: [also-unknown]}
secret-providers:
  platform-core-smtp: {secret: {namespace: n, name: smtp, type: opaque, mapping: {}}}
  harbor-pull-secret: {secret: {namespace: n, name: pull, type: dockerconfigjson, mapping: {a: data.x, b: nokey.y}}}
  unused-entry: {secret: {namespace: n, name: other, type: opaque}}
value-providers:
  cluster-issuer: {mapping: {t: "foo(data)"}}
)yaml";

TEST_F(BundleValidation, ReportsEveryProblemInOrder) {
    // 0xee is not in the catalog and is selected twice, so it is reported twice; 0x0a is entry A
    // and gives no error.
    config::Config config = selecting({uuid(0xee), uuid(0x0a), uuid(0xee)});
    config.settings.global = config::GlobalApplicationValues{""};
    config.platform_core = config::PlatformCoreApplicationValues{};
    // Several fields are unfit, but the administrator is checked as a whole and adds one error
    // only.
    config.platform_core->admin_user = config::AdminUserValues{"", "", "Lovelace", "not-an-address"};
    config.cert_manager = config::CertManagerInput{config::Dns01{}};
    // The common ending of the messages about undeclared variables; each expected text puts the
    // variable's name in front of it.
    const std::string undeclared = " — only `data` is available (did you forget the `data.` prefix?)\"";
    // Secret provider references come first, chart by chart, followed by the secret provider maps.
    // Value provider references follow, then the value provider maps and last the transforms
    // written on the charts. "cluster-issuer-dns01" is a known id, so it is reported as not
    // configured rather than unknown. "unused-entry" has no mapping at all and gives no error,
    // unlike the empty one of "platform-core-smtp".
    EXPECT_EQ(errors(parse(checked_catalog), config),
              (std::vector<std::string>{
                  "UnknownBundle(00000000-0000-0000-0000-0000000000ee)",
                  "UnknownBundle(00000000-0000-0000-0000-0000000000ee)",
                  "HostnameIsRequired",
                  "InvalidConfiguration",
                  "InvalidConfiguration",
                  R"(UnknownSecretProvider("nope"))",
                  R"(UnknownSecretProvider(""))",
                  R"(MissedSecretProviderConfig("cluster-issuer-dns01"))",
                  R"(UnknownSecretProvider("later"))",
                  R"(InvalidProviderTransform { scope: "secret-provider.harbor-pull-secret", target: Some("b"), )"
                  R"(message: "references undeclared variable 'nokey')" +
                      undeclared + " }",
                  R"(InvalidProviderTransform { scope: "secret-provider.platform-core-smtp", target: None, )"
                  R"(message: "must not be an empty map" })",
                  R"(UnknownValueProvider("mystery"))",
                  R"(UnknownValueProvider("also-unknown"))",
                  R"(InvalidProviderTransform { scope: "value-provider.cluster-issuer", target: Some("t"), )"
                  R"(message: "references undeclared variable 'foo')" +
                      undeclared + " }",
                  R"(InvalidProviderTransform { scope: "chart.c1.value-provider", target: Some("x"), )"
                  R"(message: "references undeclared variable 'y')" +
                      undeclared + " }",
                  R"(InvalidProviderTransform { scope: "chart.c2.value-provider", target: None, )"
                  R"(message: "must not be an empty map" })",
              }));
}

TEST_F(BundleValidation, CycleHidesUnknownModules) {
    const catalog::Bundle cyclic = parse(R"(bundles:
  - {id: 00000000-0000-0000-0000-00000000000a, name: A, version: "1", namespace: a, description: a,
     dependencies: [00000000-0000-0000-0000-00000000000b]}
  - {id: 00000000-0000-0000-0000-00000000000b, name: B, version: "1", namespace: b, description: b,
     dependencies: [00000000-0000-0000-0000-00000000000a]}
)");
    // Clearing the host makes the registry check fail too, which shows that it is reported before
    // the cycle.
    environment.set_variable(config::harbor_host_variable, "");
    // The selected 0xee exists nowhere in the catalog, yet it is not reported: without a graph
    // there is nothing to look it up in.
    EXPECT_EQ(errors(cyclic, selecting({uuid(0xee)})),
              (std::vector<std::string>{"MissedHarborConfig",
                                        "CircularBundleDependency(00000000-0000-0000-0000-00000000000a)"}));
}

TEST_F(BundleValidation, ModuleNeedingItsOwnChildIsACycle) {
    const catalog::Bundle bundle = parse(R"(bundles:
  - id: 00000000-0000-0000-0000-00000000000a
    name: A
    version: "1"
    namespace: a
    description: a
    dependencies: [00000000-0000-0000-0000-00000000000b]
  - id: 00000000-0000-0000-0000-00000000000b
    name: B
    version: "1"
    namespace: b
    description: b
    dependencies: [00000000-0000-0000-0000-00000000000c]
    children:
      - {id: 00000000-0000-0000-0000-00000000000c, name: C, version: "1", namespace: c, description: c}
)");
    // Selects the child itself, which the cycle again keeps from being looked up.
    const config::Config config = selecting({uuid(0x0c)});
    // B depends on its own child C, so B is the module named. A only depends on B and is not part
    // of the cycle.
    EXPECT_EQ(errors(bundle, config),
              std::vector<std::string>{"CircularBundleDependency(00000000-0000-0000-0000-00000000000b)"});
    // The same catalog must give no steps, since `steps` and `validate` each build the graph for
    // themselves.
    EXPECT_TRUE(BundleExecutor(bundle).steps(context_with(config)).empty());
}

TEST_F(BundleValidation, PassingConfigurations) {
    const catalog::Bundle bundle = parse(R"(bundles:
  - id: 00000000-0000-0000-0000-00000000000a
    name: A
    version: "1"
    namespace: a
    description: a
    charts: [{name: c1, version: "1", local: ./c1, value-providers: [installed-modules]}]
)");
    // Nothing is configured here, so the checks of modules, domain, administrator and certificates
    // are skipped.
    EXPECT_EQ(errors(bundle, config::Config{}), std::vector<std::string>{});

    // Now each of those sections is filled in with accepted values, so those checks run and must
    // add no error.
    config::Config config = selecting({uuid(0x0a)});
    config.settings.global = config::GlobalApplicationValues{"platform.example.org"};
    config.platform_core = config::PlatformCoreApplicationValues{};
    config.platform_core->admin_user = config::AdminUserValues{"admin", "Ada", "Lovelace", "ada@example.org"};
    config::Dns01 dns01;
    dns01.credentials = {{"token", base::SecretText("t")}};
    config.cert_manager = config::CertManagerInput{dns01};
    EXPECT_EQ(errors(bundle, config), std::vector<std::string>{});
}

// The maps' check runs apart under the install's stop: a stopped install
// does not wait for it, and the check says why it did not pass.
TEST_F(BundleValidation, TheMapsCheckEndsOnTheInstallsStop) {
    const catalog::Bundle bundle = parse(R"(bundles:
  - {id: 00000000-0000-0000-0000-00000000000a, name: A, version: "1", namespace: a, description: a,
     charts: [{name: c1, version: "1", local: ./c1, value-providers: [{id: platform-core, transform: {x: data.y}}]}]}
value-providers:
  cluster-issuer: {mapping: {t: data.certManager}}
)");
    // The same catalog passes without a stop, so the error expected below can only come from the
    // stop.
    EXPECT_EQ(errors(bundle, config::Config{}), std::vector<std::string>{});
    std::stop_source stop;
    // Requested before validation starts, so the outcome does not depend on timing.
    stop.request_stop();
    // The catalog has two maps, but the stop is reported once, for the value provider's map, and
    // not again for the chart's transform.
    EXPECT_EQ(errors(bundle, config::Config{}, {}, stop.get_token()),
              std::vector<std::string>{R"(InvalidProviderTransform { scope: "value-provider.cluster-issuer", )"
                                       R"(target: Some("t"), message: "evaluation was stopped" })"});
}

TEST_F(BundleValidation, CertificateChecks) {
    config::Config config;
    config.settings.global = config::GlobalApplicationValues{"platform.example.org"};
    // Neither file exists, and each adds an error of its own, hence the two entries expected.
    config.cert_manager = config::CertManagerInput{config::Manual{"/no/such/cert.pem", "/no/such/key.pem"}};
    EXPECT_EQ(errors(catalog::Bundle{}, config),
              (std::vector<std::string>{"InvalidConfiguration", "InvalidConfiguration"}));

    // HTTP-01 needs the machines of an existing cluster.
    config.cert_manager = config::CertManagerInput{config::Http01{"ops@example.org"}};
    // Without infrastructure in the configuration, the executor passes null for the machines and
    // the check cannot pass.
    EXPECT_EQ(errors(catalog::Bundle{}, config), std::vector<std::string>{"InvalidConfiguration"});

    // With them, the live check runs through the executor's seams.
    config::K8sInstallation machines;
    machines.kuberenetes_cluster.control_plane_nodes.push_back(config::KubernetesProvisioningNodeConfig{});
    // The same address that the first fake resolver returns for the domain, so the domain appears
    // to lead to this node.
    machines.kuberenetes_cluster.control_plane_nodes.back().hostname = "192.0.2.10";
    config.infrastructure = machines;
    // Makes the executor pass SSH settings instead of null; default ones are enough here.
    config.settings.ssh = config::SshConfig{};
    checks::Http01Environment resolves_to_node;
    // A fake resolver keeps name lookup off the network and its answer fixed.
    resolves_to_node.resolver = std::make_shared<FakeResolver>(std::vector<std::string>{"192.0.2.10"});
    EXPECT_EQ(errors(catalog::Bundle{}, config, resolves_to_node), std::vector<std::string>{});
    checks::Http01Environment unresolved;
    // The lookup now fails while the configuration stays the same, so the error must come through
    // the resolver handed to the executor.
    unresolved.resolver = std::make_shared<FakeResolver>(std::unexpected(std::string("no such host")));
    EXPECT_EQ(errors(catalog::Bundle{}, config, unresolved), std::vector<std::string>{"InvalidConfiguration"});
}

}  // namespace
}  // namespace installer_commons::engine::bundle
