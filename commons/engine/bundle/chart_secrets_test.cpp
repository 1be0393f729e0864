#include "commons/engine/bundle/chart_secrets.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commons/base/log.h"
#include "commons/engine/catalog/chart_values.h"
#include "commons/engine/cluster/cluster.h"
#include "commons/engine/core/context.h"
#include "tests/support/broken_invariant.h"
#include "tests/support/kube_api_fixture.h"

namespace installer_commons::engine::bundle {
namespace {

using catalog::SecretData;
using installer_tests::KubeApiFixture;
using nlohmann::json;

// Gives fixed data, or nothing, and counts its resolutions.
class FixedSecretProvider final : public catalog::SecretProvider {
public:
    FixedSecretProvider(catalog::SecretProviderConfig config, std::optional<SecretData> data)
        : SecretProvider(std::move(config)), data_(std::move(data)) {}
    // Counts before answering, so a resolution that yields nothing is counted as well.
    base::Result<std::optional<SecretData>> resolve(const catalog::RunInputs&) const override {
        ++resolutions;
        return data_;
    }
    // Mutable because resolve is const; the tests read it through the pointer add_provider
    // returns.
    mutable int resolutions = 0;

private:
    std::optional<SecretData> data_;
};

// Builds only the part of the configuration the Secret is made from. Labels and annotations
// default to empty, which the metadata test relies on.
catalog::SecretProviderConfig spec(std::string namespace_name, std::string name, catalog::SecretType type,
                                   catalog::TextMap labels = {}, catalog::TextMap annotations = {}) {
    catalog::SecretProviderConfig config;
    config.secret.namespace_ = std::move(namespace_name);
    config.secret.name = std::move(name);
    config.secret.type = type;
    config.secret.labels = std::move(labels);
    config.secret.annotations = std::move(annotations);
    return config;
}

// The version and the local path are fillers: the code under test reads only the chart's name and
// its providers.
catalog::Chart secret_chart(std::string name, std::vector<std::string> providers) {
    catalog::Chart made;
    made.name = std::move(name);
    made.version = "1.0.0";
    made.location = {catalog::ChartLocation::Local{"./chart"}};
    made.secret_providers = std::move(providers);
    return made;
}

class ChartSecretsTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = KubeApiFixture::start({.tokens = {{"good-token", "operator"}}});
        ASSERT_TRUE(started) << started.error().message();
        api = std::move(*started);
        context.state.kubernetes_cluster = config::KubernetesCluster{
            "prod", api->url(), config::ServiceAccountToken{api->url(), base::SecretText("good-token")}};
        // The stand-in can hang when stopped before it ever answered: one
        // request first makes sure it is serving.
        auto client = cluster::create_client(*context.state.kubernetes_cluster, context.environment);
        // Also proves that the token is accepted, so a later failure comes from the test's own
        // change.
        ASSERT_TRUE(client && client->server_version());
    }
    // The writes the stand-in received, in order.
    std::vector<installer_tests::RecordedRequest> patches() const {
        std::vector<installer_tests::RecordedRequest> found;
        // Keeps writes only, so the version request made in SetUp does not shift the indices.
        for (auto& request : api->requests())
            if (request.method == "PATCH") found.push_back(std::move(request));
        return found;
    }
    // Registers the provider in the context under the id and shares it with the caller. The id is
    // the name charts use and may differ from the Secret's own name in the config. Passing
    // std::nullopt makes a provider that gives nothing, while an empty SecretData still makes a
    // Secret.
    std::shared_ptr<FixedSecretProvider> add_provider(const std::string& id, catalog::SecretProviderConfig config,
                                                      std::optional<SecretData> data) {
        auto provider = std::make_shared<FixedSecretProvider>(std::move(config), std::move(data));
        context.secret_providers[id] = provider;
        return provider;
    }

    std::unique_ptr<KubeApiFixture> api;
    Context context{config::Config{}, "/tmp"};
    catalog::BundleDeployer entry;
};

// The context has no install evaluations here, so the single resolution comes from the set the
// call makes for itself.
TEST_F(ChartSecretsTest, AppliesTheNamespaceThenTheSecretForEveryChartThatNamesTheProvider) {
    base::log::CaptureSink log;
    auto smtp = add_provider("platform-core-smtp",
                             spec("identity", "platform-core-smtp", catalog::SecretType::opaque,
                                  {{"app.kubernetes.io/managed-by", "installer"}}, {{"note", "x"}}),
                             SecretData{{"password", base::SecretText("s3cret")}, {"host", base::SecretText("mx")}});
    entry.charts = {secret_chart("keycloak", {"platform-core-smtp"}), secret_chart("mailer", {"platform-core-smtp"})};
    ASSERT_TRUE(create_chart_secrets(entry, context));

    EXPECT_EQ(smtp->resolutions, 1);
    auto requests = patches();
    // Two charts times namespace and Secret: 0 and 1 belong to keycloak, 2 and 3 to mailer.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].path, "/api/v1/namespaces/identity?fieldManager=installer-secret-provider&force=true");
    EXPECT_EQ(json::parse(requests[0].body),
              json::parse(R"({"apiVersion": "v1", "kind": "Namespace", "metadata": {"name": "identity"}})"));
    EXPECT_EQ(
        requests[1].path,
        "/api/v1/namespaces/identity/secrets/platform-core-smtp?fieldManager=installer-secret-provider&force=true");
    EXPECT_EQ(requests[1].content_type, "application/apply-patch+yaml");
    EXPECT_EQ(json::parse(requests[1].body), json::parse(R"({"apiVersion": "v1", "kind": "Secret",
        "metadata": {"name": "platform-core-smtp", "namespace": "identity",
                     "annotations": {"note": "x"}, "labels": {"app.kubernetes.io/managed-by": "installer"}},
        "type": "Opaque", "stringData": {"host": "mx", "password": "s3cret"}})"));
    // Equal bodies show that wiping the first document did not touch the data used for the second
    // chart.
    EXPECT_EQ(requests[3].body, requests[1].body);
    EXPECT_EQ(log.matching("Applied secret 'identity/platform-core-smtp' for chart 'keycloak' (provider "
                           "'platform-core-smtp')")
                  .size(),
              1u);
    EXPECT_EQ(log.matching("for chart 'mailer' (provider 'platform-core-smtp')").size(), 1u);
    // The secret value must not show up in any log record, whatever its level.
    for (const auto& record : log.records()) EXPECT_EQ(record.text.find("s3cret"), std::string::npos);
}

TEST_F(ChartSecretsTest, AProviderNamedInSeveralModulesIsResolvedOnceForTheInstallAndAppliedForEach) {
    context.install_evaluations = std::make_shared<catalog::InstallEvaluations>();
    auto smtp = add_provider("platform-core-smtp", spec("identity", "smtp", catalog::SecretType::opaque),
                             SecretData{{"password", base::SecretText("s3cret")}});
    // A provider without data checks that an empty answer is remembered too, and not asked for
    // again by the second module.
    auto none =
        add_provider("cluster-issuer-manual-tls", spec("cert-manager", "t", catalog::SecretType::tls), std::nullopt);
    catalog::BundleDeployer second;
    entry.charts = {secret_chart("keycloak", {"platform-core-smtp", "cluster-issuer-manual-tls"})};
    second.charts = {secret_chart("mailer", {"cluster-issuer-manual-tls", "platform-core-smtp"})};
    ASSERT_TRUE(create_chart_secrets(entry, context));
    ASSERT_TRUE(create_chart_secrets(second, context));

    EXPECT_EQ(smtp->resolutions, 1);
    EXPECT_EQ(none->resolutions, 1);
    auto requests = patches();
    // Each call writes two requests for the smtp provider and none for the empty one, so index 3
    // is the Secret written for the second module.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[3].body, requests[1].body);
    EXPECT_EQ(json::parse(requests[3].body)["stringData"], json::parse(R"({"password": "s3cret"})"));

    // A new install resolves anew.
    context.install_evaluations = std::make_shared<catalog::InstallEvaluations>();
    ASSERT_TRUE(create_chart_secrets(second, context));
    EXPECT_EQ(smtp->resolutions, 2);
}

// Both providers give empty data, which differs from giving nothing: the Secrets are still
// written, with stringData as an empty object. The first spec has no labels or annotations, so the
// exact comparison fails if either key appears.
TEST_F(ChartSecretsTest, MetadataCarriesOnlyWhatTheSpecGivesAndTheTypeIsKubernetes) {
    add_provider("tls", spec("cert-manager", "issuer-tls", catalog::SecretType::tls), SecretData{});
    add_provider("pull", spec("platform-system", "pull", catalog::SecretType::dockerconfigjson), SecretData{});
    entry.charts = {secret_chart("issuer", {"tls", "pull"})};
    ASSERT_TRUE(create_chart_secrets(entry, context));
    auto requests = patches();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(json::parse(requests[1].body), json::parse(R"({"apiVersion": "v1", "kind": "Secret",
        "metadata": {"name": "issuer-tls", "namespace": "cert-manager"},
        "type": "kubernetes.io/tls", "stringData": {}})"));
    // Index 3 is the second provider's Secret, after the two writes for the first.
    EXPECT_EQ(json::parse(requests[3].body)["type"], "kubernetes.io/dockerconfigjson");
}

TEST_F(ChartSecretsTest, AProviderThatGivesNothingIsSkipped) {
    base::log::CaptureSink log;
    add_provider("cluster-issuer-manual-tls", spec("cert-manager", "t", catalog::SecretType::tls), std::nullopt);
    entry.charts = {secret_chart("cert-manager", {"cluster-issuer-manual-tls"})};
    ASSERT_TRUE(create_chart_secrets(entry, context));
    // Not even the namespace is written, as the skip comes before both applies.
    EXPECT_TRUE(patches().empty());
    EXPECT_EQ(log.matching("Secret-provider 'cluster-issuer-manual-tls' yielded no secret for chart 'cert-manager' — "
                           "skipping")
                  .size(),
              1u);
}

TEST_F(ChartSecretsTest, WithoutProvidersNothingIsNeededNotEvenACluster) {
    context.state.kubernetes_cluster.reset();
    entry.charts = {secret_chart("a", {}), secret_chart("b", {})};
    EXPECT_TRUE(create_chart_secrets(entry, context));
    // Naming any provider makes the cluster necessary. The id is not registered either, yet the
    // missing cluster is what is reported, because the connection is opened before providers are
    // looked up.
    entry.charts[1].secret_providers = {"x"};
    EXPECT_BROKEN_INVARIANT(create_chart_secrets(entry, context), "Kubernetes cluster not found in context");
}

TEST_F(ChartSecretsTest, AnUnknownProviderEndsTheStepAfterEarlierChartsWereWritten) {
    add_provider("known", spec("ns", "s", catalog::SecretType::opaque), SecretData{});
    // The unknown id stands before a known one on the second chart, so the count below also shows
    // that nothing after it is applied.
    entry.charts = {secret_chart("first", {"known"}), secret_chart("second", {"missing", "known"})};
    auto created = create_chart_secrets(entry, context);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().message(), "Unknown secret-provider 'missing' on chart 'second'");
    // Both writes are from the first chart, and they are not undone.
    EXPECT_EQ(patches().size(), 2u);
}

TEST_F(ChartSecretsTest, RefusedWritesNameTheObject) {
    context.state.kubernetes_cluster = config::KubernetesCluster{
        "prod", api->url(), config::ServiceAccountToken{api->url(), base::SecretText("wrong-token")}};
    add_provider("known", spec("ns", "s", catalog::SecretType::opaque), SecretData{});
    entry.charts = {secret_chart("first", {"known"})};
    auto created = create_chart_secrets(entry, context);
    ASSERT_FALSE(created);
    // The namespace is written first, so it is the object named. The message holds only the outer
    // context, and the server's refusal is among the causes.
    EXPECT_EQ(created.error().message(), "Failed to ensure namespace 'ns'");
    EXPECT_FALSE(created.error().causes().empty());
}

}  // namespace
}  // namespace installer_commons::engine::bundle
