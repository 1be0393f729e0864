/*
 * Checks what value providers read from a run, how a transform is laid over that data, and which
 * providers are made for a catalog. A CatalogRun stands for the run: tests fill its configuration,
 * state and environment, then resolve a provider against it. The installed-modules provider gets
 * its catalog from a loader function, which lets the tests supply catalog text directly and count
 * how often it is loaded. Results are compared mostly as dumped text, where nlohmann sorts the
 * members by name.
 */
#include "commons/engine/catalog/value_provider.h"

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "commons/config/config_test_support.h"

#include "commons/base/files.h"
#include "commons/engine/catalog/bundle_catalog_loading.h"
#include "commons/engine/catalog/installed_modules_provider.h"
#include "commons/engine/catalog/provider_registry.h"
#include "tests/support/catalog_run.h"

namespace installer_commons::engine::catalog {
namespace {

using installer_tests::CatalogRun;

using nlohmann::json;

CatalogRun value_context_with(config::Config config) { return CatalogRun(std::move(config)); }

// On an error this records a failure and returns a string that no expected value equals, so the
// calling test goes on. Tests that expect an error call `resolve` themselves.
json resolved(const ValueProvider& provider, const CatalogRun& context) {
    auto value = provider.resolve(context);
    EXPECT_TRUE(value) << (value ? "" : value.error().chained_text());
    return value.value_or(json("(failed)"));
}

// The secret's name and the credentials are filled in so that the exact comparisons below would
// show them if they leaked into the output. The resolver stays unset.
config::Dns01 dns01_issuer() {
    config::Dns01 dns01;
    dns01.email = "ops@example.org";
    dns01.provider = config::Dns01Provider::route53;
    dns01.secret_name = "dns-secret";
    dns01.credentials = {{"api-token", base::SecretText("never-shown")}};
    return dns01;
}

TEST(ClusterIssuerValueProvider, DescribesTheIssuerWithoutItsSecrets) {
    config::Dns01 with_both = dns01_issuer();
    with_both.resolver.route53 = config::Route53Resolver{"eu-west-1", "Z123"};
    with_both.resolver.rfc2136 = config::Rfc2136Resolver{"10.0.0.53:53", "tsig-key", "HMACSHA256"};
    struct Case {
        const char* name;
        std::optional<config::CertManagerIssuer> issuer;
        const char* expected;
    };
    // Each case compares the complete text, so any additional member fails it, such as the file
    // paths of the manual issuer. In the last case both resolvers are written although the chosen
    // provider is route53: the output follows which resolvers are set, not the provider's type.
    const Case cases[] = {
        {"no cert_manager", std::nullopt, "null"},
        {"manual", config::Manual{"/secret/cert.pem", "/secret/key.pem"}, R"({"certManager":{"type":"manual"}})"},
        {"http01", config::Http01{"ops@example.org"}, R"({"certManager":{"email":"ops@example.org","type":"http01"}})"},
        {"dns01 without a resolver", dns01_issuer(),
         R"({"certManager":{"dns01":{"resolver":{},"type":"route53"},"email":"ops@example.org","type":"dns01"}})"},
        {"dns01 with both resolvers", with_both,
         R"({"certManager":{"dns01":{"resolver":{"rfc2136":{"nameserver":"10.0.0.53:53","tsigAlgorithm":"HMACSHA256",)"
         R"("tsigKeyName":"tsig-key"},"route53":{"hostedZoneID":"Z123","region":"eu-west-1"}},"type":"route53"},)"
         R"("email":"ops@example.org","type":"dns01"}})"},
    };
    for (const Case& c : cases) {
        config::Config config;
        // The first case leaves the section unset, which has to give null and not an empty object.
        if (c.issuer) config.cert_manager = config::CertManagerInput{*c.issuer};
        EXPECT_EQ(resolved(ClusterIssuerValueProvider(), value_context_with(config)).dump(), c.expected) << c.name;
    }
}

// Goes through three states of one configuration: no section gives null, a section without an
// administrator gives a null "adminUser", and a full one gives the four fields.
TEST(PlatformCoreValueProvider, GivesTheAdministratorAccount) {
    config::Config config;
    EXPECT_EQ(resolved(PlatformCoreValueProvider(), value_context_with(config)), json(nullptr));

    config.platform_core = config::PlatformCoreApplicationValues{};
    config.platform_core->smtp_client = config::SmtpClientValues{};
    // The mail password is set only to show that it does not appear in the output.
    config.platform_core->smtp_client->password = base::SecretText("mail-password");
    EXPECT_EQ(resolved(PlatformCoreValueProvider(), value_context_with(config)).dump(), R"({"adminUser":null})");

    config.platform_core->admin_user = config::AdminUserValues{"admin", "Ada", "Lovelace", "ada@example.org"};
    EXPECT_EQ(
        resolved(PlatformCoreValueProvider(), value_context_with(config)).dump(),
        R"({"adminUser":{"email":"ada@example.org","firstName":"Ada","lastName":"Lovelace","username":"admin"}})");
}

TEST(ValueProvider, TransformIsWrittenOverTheProvidersOwnData) {
    config::Config config;
    config.platform_core = config::PlatformCoreApplicationValues{};
    config.platform_core->admin_user = config::AdminUserValues{"admin", "Ada", "Lovelace", "ada@example.org"};
    // The first target replaces one member inside the existing "adminUser", whose other members
    // stay; the second adds a new member at the top.
    const PlatformCoreValueProvider provider(
        TransformMap{{"adminUser.email", "'x@example.org'"}, {"login", "data.adminUser.username"}});
    EXPECT_EQ(resolved(provider, value_context_with(config)).dump(),
              R"({"adminUser":{"email":"x@example.org","firstName":"Ada","lastName":"Lovelace","username":"admin"},)"
              R"("login":"admin"})");

    // Over null data the base is null, and the first target replaces it.
    const ClusterIssuerValueProvider over_null(TransformMap{{"issuer", "data == null ? 'none' : 'some'"}});
    EXPECT_EQ(resolved(over_null, value_context_with(config::Config{})).dump(), R"({"issuer":"none"})");

    // Target `a` succeeds before `b` fails on the null data, yet the caller gets only the error
    // and no partly transformed value.
    const ClusterIssuerValueProvider failing(TransformMap{{"a", "'ok'"}, {"b", "data.certManager.type"}});
    auto value = failing.resolve(value_context_with(config::Config{}));
    ASSERT_FALSE(value);
    EXPECT_TRUE(value.error().message().starts_with("CEL expression 'data.certManager.type' failed to evaluate: "))
        << value.error().message();
}

// Modules: S (system) needing D, D, A with the child C, U.
constexpr const char* catalog_text = R"(bundles:
  - {id: 00000000-0000-0000-0000-00000000000a, name: A, version: "1", namespace: a, description: a,
     children: [{id: 00000000-0000-0000-0000-00000000000c, name: C, version: "1", namespace: c, description: c}]}
  - {id: 00000000-0000-0000-0000-00000000000d, name: D, version: "1", namespace: d, description: d}
  - {id: 00000000-0000-0000-0000-0000000000ff, name: S, version: "1", namespace: s, description: s, system: true,
     dependencies: [00000000-0000-0000-0000-00000000000d]}
  - {id: 00000000-0000-0000-0000-000000000001, name: U, version: "1", namespace: u, description: u}
)";

// The text has to be a valid UUID, because the parse result is dereferenced without a check.
base::Uuid uuid(std::string_view text) { return *base::Uuid::parse(text); }

// Joins the one-letter names into a string, so that one comparison checks both membership and
// order. `at` throws when a member is missing, so a value of the wrong shape cannot pass for an
// empty list.
std::string installed_names(const json& value) {
    std::string names;
    for (const json& module : value.at("installedModules")) names += module.at("name").get<std::string>();
    return names;
}

TEST(InstalledModulesValueProvider, ListsWhatTheRunLeavesInstalledInInstallOrder) {
    const InstalledModulesValueProvider provider({}, [] { return parse_bundle_catalog(catalog_text); });
    config::Config config;
    CatalogRun context = value_context_with(config);
    // Nothing is installed or selected yet. S is listed because it is a system module and D
    // because S depends on it, and D comes first as the dependency.
    EXPECT_EQ(installed_names(resolved(provider, context)), "DS");

    // Installed before and selected now: once; an id the catalog lost: left out.
    context.state.installed_modules = {uuid("00000000-0000-0000-0000-00000000000c"),
                                       uuid("00000000-0000-0000-0000-0000000000ee")};
    context.config.products = config::BundleInput{};
    context.config.products->bundles_to_install = {uuid("00000000-0000-0000-0000-00000000000c"),
                                                   uuid("00000000-0000-0000-0000-000000000001")};
    const json value = resolved(provider, context);
    // C is both installed and selected but appears once. Its parent A is listed before it although
    // nobody selected A, U was selected, and the id ending in ee is not in the catalog and is
    // dropped.
    EXPECT_EQ(installed_names(value), "DSACU");
    // An entry holds only the id and the name, not the version or namespace that the catalog also
    // gives.
    EXPECT_EQ(value.at("installedModules").at(0).dump(), R"({"id":"00000000-0000-0000-0000-00000000000d","name":"D"})");

    // With an empty catalog the ids still held in the run match nothing, and the result keeps its
    // shape with an empty array.
    const InstalledModulesValueProvider empty({}, [] { return parse_bundle_catalog("bundles: []"); });
    EXPECT_EQ(resolved(empty, context).dump(), R"({"installedModules":[]})");
}

TEST(InstalledModulesValueProvider, PassesOnCatalogErrors) {
    const CatalogRun context = value_context_with(config::Config{});
    const InstalledModulesValueProvider unreadable({}, [] { return parse_bundle_catalog("bundles: 5"); });
    auto value = unreadable.resolve(context);
    ASSERT_FALSE(value);
    // The expected text is taken from the parser itself, which shows that the provider passes the
    // error on without adding words of its own.
    EXPECT_EQ(value.error().message(), parse_bundle_catalog("bundles: 5").error().message());

    // A and B depend on each other, so there is no order in which to list them, and the provider
    // returns an error instead of a partial list.
    const InstalledModulesValueProvider cyclic({}, [] {
        return parse_bundle_catalog(R"(bundles:
  - {id: 00000000-0000-0000-0000-00000000000a, name: A, version: "1", namespace: a, description: a,
     dependencies: [00000000-0000-0000-0000-00000000000b]}
  - {id: 00000000-0000-0000-0000-00000000000b, name: B, version: "1", namespace: b, description: b,
     dependencies: [00000000-0000-0000-0000-00000000000a]}
)");
    });
    value = cyclic.resolve(context);
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().message(), "circular bundle dependency involving 00000000-0000-0000-0000-00000000000a");
}

// A run makes its providers afresh, so the catalog file is read once per
// run, however many charts ask, and a changed file shows in the next run.
TEST(InstalledModulesValueProvider, ReadsTheCatalogFileOncePerRun) {
    auto folder = base::TempDir::create("installed-modules");
    ASSERT_TRUE(folder);
    const auto path = folder->path() / "catalog.yaml";
    // The stream is a temporary that is closed at the end of the statement, so the text is
    // completely written before the next resolve. Opening it again replaces the old content.
    const auto write = [&](std::string_view text) { std::ofstream(path) << text; };

    // Made through the registry, so this provider uses the program's own loading, which finds the
    // file through the environment variable set below.
    auto provider = make_value_provider(installed_modules_provider_id, std::nullopt);
    ASSERT_TRUE(provider);
    CatalogRun context = value_context_with(config::Config{});
    context.environment = base::Environment{{bundle_environment_variable, path.string()}};
    // The file is written only after the provider was made, so the first resolve has to be what
    // reads it, not the construction.
    write(catalog_text);
    EXPECT_EQ(installed_names(resolved(*provider, context)), "DS");
    write("bundles: []\n");
    EXPECT_EQ(installed_names(resolved(*provider, context)), "DS") << "the run's first reading stands";
    auto next_run = make_value_provider(installed_modules_provider_id, std::nullopt);
    EXPECT_EQ(installed_names(resolved(*next_run, context)), "");

    // Both loaders below capture this counter by reference, so it is declared before the providers
    // that hold them.
    int loads = 0;
    const InstalledModulesValueProvider counted({}, [&loads] {
        ++loads;
        return parse_bundle_catalog(catalog_text);
    });
    for (int chart = 0; chart < 3; ++chart) ASSERT_TRUE(counted.resolve(context));
    EXPECT_EQ(loads, 1);
    const InstalledModulesValueProvider broken({}, [&loads] {
        ++loads;
        return parse_bundle_catalog("bundles: 5");
    });
    // A failed load is kept just like a successful one. The counter stood at 1, the first call
    // raises it to 2 and the second call fails from the stored result.
    EXPECT_FALSE(broken.resolve(context));
    EXPECT_FALSE(broken.resolve(context));
    EXPECT_EQ(loads, 2) << "a catalog that cannot be read is not read again within the run";
}

// The ids `nobody`, `unknown-secret` and `unknown-values` match no provider and are left out
// without an error.
TEST(ProviderRegistry, MakesKnownProvidersForTheCatalogAndItsCharts) {
    auto catalog = parse_bundle_catalog(R"(bundles:
  - id: 00000000-0000-0000-0000-00000000000a
    name: A
    version: "1"
    namespace: a
    description: a
    charts:
      - {name: c1, version: "1", local: ./c1, value-providers: [platform-core, nobody, {id: installed-modules, transform: {x: data.y}}]}
secret-providers:
  harbor-pull-secret: {secret: {namespace: n, name: pull, type: dockerconfigjson}}
  unknown-secret: {secret: {namespace: n, name: other, type: opaque}}
value-providers:
  cluster-issuer: {mapping: {a: data.b}}
  unknown-values: {}
)");
    ASSERT_TRUE(catalog) << catalog.error().chained_text();
    // Providers come from two places: the catalog's own value-providers section and the references
    // on charts. That is why platform-core is made although only the chart names it.
    const ValueProviders values = make_value_providers(*catalog);
    std::string ids;
    // Marks the providers that carry a mapping. Only cluster-issuer does: the transform written at
    // the chart's reference to installed-modules belongs to that reference and is not attached to
    // the shared provider.
    for (const auto& [id, provider] : values) ids += id + (provider->transform() ? "(mapped) " : " ");
    EXPECT_EQ(ids, "cluster-issuer(mapped) installed-modules platform-core ");

    const SecretProviders secrets = make_secret_providers(*catalog);
    ASSERT_EQ(secrets.size(), 1u);
    EXPECT_EQ(secrets.begin()->first, "harbor-pull-secret");
    // The provider keeps its catalog entry, so the name of the secret can be read back from it.
    EXPECT_EQ(secrets.begin()->second->config().secret.name, "pull");
}

}  // namespace
}  // namespace installer_commons::engine::catalog
