#include "commons/engine/bundle/namespace_label.h"

#include "commons/engine/bundle/cluster_writes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commons/base/log.h"
#include "commons/engine/catalog/bundle_catalog_loading.h"
#include "commons/engine/catalog/embedded_catalog.h"
#include "commons/engine/cluster/cluster.h"
#include "commons/engine/core/context.h"
#include "tests/support/broken_invariant.h"
#include "tests/support/kube_api_fixture.h"

namespace installer_commons::engine::bundle {
namespace {

using installer_tests::KubeApiFixture;
using nlohmann::json;

// Each test gets its own server and context, so request counts start without PATCH requests from
// other tests.
class NamespaceLabelTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The server accepts this one token, so a record with another token produces a refusal.
        auto started = KubeApiFixture::start({.tokens = {{"good-token", "operator"}}});
        ASSERT_TRUE(started) << started.error().message();
        api = std::move(*started);
        context.state.kubernetes_cluster = config::KubernetesCluster{
            "prod", api->url(), config::ServiceAccountToken{api->url(), base::SecretText("good-token")}};
        // The stand-in can hang when stopped before it ever answered: one
        // request first makes sure it is serving.
        auto client = cluster::create_client(*context.state.kubernetes_cluster, context.environment);
        // This is a request too, which is why the tests count PATCH requests or compare with an
        // earlier total instead of expecting an empty list.
        ASSERT_TRUE(client && client->server_version());
    }

    // Declared before the context, so it is destroyed after it: whatever connection the context
    // holds goes before the server does.
    std::unique_ptr<KubeApiFixture> api;
    Context context{config::Config{}, "/tmp"};
};

// Compares the whole body, so any extra field would fail the test. That matters because a forced
// apply takes ownership of the fields it sends.
TEST_F(NamespaceLabelTest, AppliesTheNamespaceWithOnlyItsNameAndTheLabel) {
    base::log::CaptureSink log;
    ASSERT_TRUE(ensure_namespace_label("monitoring", context));
    ASSERT_TRUE(ensure_namespace_label("monitoring", context));  // a second time changes nothing and succeeds

    auto requests = api->requests();
    ASSERT_EQ(api->request_count("PATCH"), 2u);
    ASSERT_EQ(requests.back().method, "PATCH");
    const auto& patch = requests.back();
    EXPECT_EQ(patch.path, "/api/v1/namespaces/monitoring?fieldManager=installer-namespace-label&force=true");
    EXPECT_EQ(patch.content_type, "application/apply-patch+yaml");
    EXPECT_EQ(json::parse(patch.body), json::parse(R"({"apiVersion": "v1", "kind": "Namespace", "metadata": {
        "name": "monitoring", "labels": {"vantorel.io/tls-replicate-here": "true"}}})"));
    EXPECT_EQ(log.matching("✓ Ensured namespace 'monitoring' with label 'vantorel.io/tls-replicate-here=true'").size(),
              2u);
}

// Unescaped, the slash would address something below namespace "a", and the question mark would
// start the query early with a force value of its own. Escaped as %2F, %3F and %3D, the text stays
// one path segment and the real query follows it.
TEST_F(NamespaceLabelTest, ANameCannotReachAnotherResource) {
    ASSERT_TRUE(ensure_namespace_label("a/b?force=false", context));
    EXPECT_EQ(api->requests().back().path,
              "/api/v1/namespaces/a%2Fb%3Fforce%3Dfalse?fieldManager=installer-namespace-label&force=true");
}

TEST_F(NamespaceLabelTest, FailuresNameTheNamespaceAndLabel) {
    context.state.kubernetes_cluster = config::KubernetesCluster{
        "prod", api->url(), config::ServiceAccountToken{api->url(), base::SecretText("wrong-token")}};
    auto refused = ensure_namespace_label("apps", context);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message().starts_with(
        "Failed to ensure namespace 'apps' with label 'vantorel.io/tls-replicate-here=true': "))
        << refused.error().message();
    // The server's reason is part of the message after the colon, not a cause beneath it.
    EXPECT_TRUE(refused.error().causes().empty());

    // Without a cluster record the call breaks an invariant instead of returning an ordinary
    // refusal.
    context.state.kubernetes_cluster.reset();
    auto before = api->requests().size();  // nothing is sent without a cluster
    EXPECT_BROKEN_INVARIANT(ensure_namespace_label("apps", context), "Kubernetes cluster not found in context");
    EXPECT_EQ(api->requests().size(), before);
}

// A run labels each namespace of its cluster once, however many modules use
// it; a failure is tried again, and another cluster starts afresh.
TEST_F(NamespaceLabelTest, ARunLabelsEachNamespaceOfItsClusterOnce) {
    auto patches = [&] { return api->request_count("PATCH"); };
    // A copy, so the working record can be put back after the refused attempts.
    const auto good = context.state.kubernetes_cluster;
    KubernetesClusterWrites writes;

    context.state.kubernetes_cluster = config::KubernetesCluster{
        "prod", api->url(), config::ServiceAccountToken{api->url(), base::SecretText("wrong-token")}};
    EXPECT_FALSE(writes.ensure_namespace("apps", context, {}));
    EXPECT_FALSE(writes.ensure_namespace("apps", context, {}));
    // Two calls for one namespace gave two requests: a failed attempt is not remembered as done.
    EXPECT_EQ(patches(), 2u);

    context.state.kubernetes_cluster = good;
    ASSERT_TRUE(writes.ensure_namespace("apps", context, {}));
    ASSERT_TRUE(writes.ensure_namespace("monitoring", context, {}));
    ASSERT_TRUE(writes.ensure_namespace("apps", context, {}));
    ASSERT_TRUE(writes.ensure_namespace("monitoring", context, {}));
    // Four calls for two namespaces add two requests to the earlier two; the repeats are answered
    // without the server.
    EXPECT_EQ(patches(), 4u);

    // The same server under another record is another cluster to this run.
    context.state.kubernetes_cluster->name = "prod-again";
    ASSERT_TRUE(writes.ensure_namespace("apps", context, {}));
    EXPECT_EQ(patches(), 5u);
    EXPECT_EQ(api->requests().back().path, "/api/v1/namespaces/apps?fieldManager=installer-namespace-label&force=true");

    // Another run applies again.
    KubernetesClusterWrites next_run;
    // A new writer object starts with nothing remembered, so the count goes from 5 to 6 although
    // the cluster record is unchanged.
    ASSERT_TRUE(next_run.ensure_namespace("apps", context, {}));
    EXPECT_EQ(patches(), 6u);
}

// Guards the agreement between the label set on namespaces and the selector in the catalog; if one
// changed alone, the replicator would look for a label no namespace gets from here.
TEST(NamespaceLabel, IsTheKeyTheEmbeddedCatalogReplicatesBy) {
    auto catalog = catalog::parse_bundle_catalog(catalog::embedded_catalog_text());
    ASSERT_TRUE(catalog) << catalog.error().message();
    std::size_t selectors = 0;
    for (const auto& [id, provider] : catalog->secret_providers) {
        for (const auto& [name, value] : provider.secret.annotations) {
            // Matched by the label's name without its domain, so a selector with the wrong domain
            // is compared and fails instead of being passed over.
            if (value.find(namespace_label_name) == std::string::npos) continue;
            ++selectors;
            EXPECT_EQ(value, namespace_label_key() + "=true") << id << " " << name;
        }
    }
    // Without this the test would pass when the catalog has no such selector, since the loop would
    // compare nothing.
    EXPECT_GE(selectors, 1u);
}

}  // namespace
}  // namespace installer_commons::engine::bundle
