#include "commons/engine/cluster/cluster_connection.h"

#include <gtest/gtest.h>

#include "tests/support/kube_api_fixture.h"

namespace installer_commons::engine::cluster {
namespace {

using installer_tests::KubeApiFixture;

config::KubernetesCluster token_cluster(const std::string& url, const std::string& token = "good-token") {
    return {"prod", url, config::ServiceAccountToken{url, base::SecretText(token)}};
}

// Every step of a run that asks for the same cluster gets the same client,
// over one connection, and the same kubeconfig file for helm and kubectl.
TEST(ClusterConnection, StepsAskingForTheSameClusterShareOneClientAndOneKubeconfig) {
    auto api = KubeApiFixture::start({.tokens = {{"good-token", "operator"}}});
    ASSERT_TRUE(api);
    ClusterConnectionSlot slot;
    auto first = slot.for_cluster(token_cluster((*api)->url()));
    auto second = slot.for_cluster(token_cluster((*api)->url()));
    ASSERT_EQ(first, second);

    auto client = first->client();
    ASSERT_TRUE(client);
    EXPECT_EQ(*second->client(), *client);
    for (int step = 0; step < 3; ++step)
        ASSERT_TRUE((*client)->apply("/api/v1/namespaces/apps", "{}", "installer-namespace-label", true));
    EXPECT_TRUE((*client)->server_version());
    EXPECT_EQ((*api)->connections(), 1u);

    const std::filesystem::path written = first->kubeconfig().value().path;
    EXPECT_EQ(second->kubeconfig()->path, written);
    EXPECT_TRUE(std::filesystem::exists(written));

    // Another cluster record is another connection; the first one's file
    // goes when its last holder lets go.
    auto other = slot.for_cluster(token_cluster((*api)->url(), "other-token"));
    EXPECT_NE(other, first);
    first.reset();
    second.reset();
    EXPECT_FALSE(std::filesystem::exists(written));
    slot.reset();
    EXPECT_NE(slot.for_cluster(token_cluster((*api)->url(), "other-token")), other);
}

}  // namespace
}  // namespace installer_commons::engine::cluster
