#include "commons/engine/kubeconfig/cluster_access.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <stop_token>
#include <thread>

#include "commons/base/log.h"
#include "commons/engine/cluster/cluster.h"
#include "commons/engine/kubeconfig/cluster_access_test.h"
#include "commons/engine/kubeconfig/permissions.h"
#include "tests/support/kube_api_fixture.h"
#include "tests/support/trickling_api_server.h"

namespace installer_commons::engine::kubeconfig {
namespace {

using installer_tests::start_api;

TEST(RequiredPermissions, TableHolds29RowsAnd133Verbs) {
    auto table = required_permissions();
    ASSERT_EQ(table.size(), 29u);
    EXPECT_EQ(std::accumulate(table.begin(), table.end(), std::size_t{0},
                              [](std::size_t sum, const ResourcePermission& row) { return sum + row.verbs.size(); }),
              133u);
    EXPECT_EQ(table.front(), ResourcePermission::core("nodes", {"get", "list", "watch"}));
    EXPECT_EQ(table[13], ResourcePermission::make("rbac.authorization.k8s.io", "roles",
                                                  {"get", "list", "create", "update", "bind", "escalate"}));
    EXPECT_EQ(table.back().resource, "alertmanagers");
}

// Against a distant server the check costs the version's round trip and one
// more for all the reviews together, however slowly this machine runs: the
// latency is long enough for every review to be sent before the first
// answer, and the server counts a round each time a request arrives while
// none is waiting for its answer.
TEST(ClusterAccess, AllReviewsGoOutInOneRoundTrip) {
    auto api = start_api({.latency = std::chrono::milliseconds(1500)});
    ASSERT_TRUE(api);
    auto status = validate_cluster_access(cluster::ClusterConnection(cluster_of(*api)));
    ASSERT_TRUE(status) << status.error().chained_text();
    EXPECT_EQ(api->request_count("POST"), 133u);
    EXPECT_EQ(api->request_rounds(), 2u);
    EXPECT_EQ(api->peak_concurrency(), 133u);
}

TEST(ClusterAccess, RefusedReviewsFailWithTheClientError) {
    auto api = start_api({.reviews_forbidden = true});
    ASSERT_TRUE(api);
    base::log::CaptureSink log;
    auto status = validate_cluster_access(cluster::ClusterConnection(cluster_of(*api)));
    ASSERT_FALSE(status);
    EXPECT_NE(status.error().message().find("403 Forbidden"), std::string::npos) << status.error().message();
    auto debug = log.matching("  Could not check permission for ");
    ASSERT_EQ(debug.size(), 1u);
    EXPECT_EQ(debug[0].level, base::log::Level::debug);
    auto warning = log.matching("  Failed to check permissions for ");
    ASSERT_EQ(warning.size(), 1u);
    EXPECT_EQ(warning[0].level, base::log::Level::warn);
    // The debug line names the core group "core", the warning line leaves it
    // empty.
    if (debug[0].text.find("for core/") != std::string::npos) {
        EXPECT_TRUE(warning[0].text.starts_with("  Failed to check permissions for /"));
    }
    EXPECT_TRUE(log.matching("Missing permissions").empty());
    EXPECT_TRUE(log.matching("All required permissions").empty());
    EXPECT_LT(log.matching(": Permissions granted").size(), 29u);
}

TEST(ClusterAccess, ConnectionFailuresStopBeforeThePermissionCheck) {
    base::log::CaptureSink log;
    auto bad_url = validate_cluster_access(
        cluster::ClusterConnection({"broken", "", config::ServiceAccountToken{"", base::SecretText("t")}}));
    ASSERT_FALSE(bad_url);
    EXPECT_EQ(bad_url.error().message(), "Invalid server URL: ");
    EXPECT_EQ(texts(log.records()), std::vector<std::string>{"Connecting to cluster: broken"});

    auto unreachable = validate_cluster_access(cluster::ClusterConnection(
        {"gone", "", config::ServiceAccountToken{"https://127.0.0.1:9", base::SecretText("t")}}));
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error().message(), "Failed to get Kubernetes server version");
    EXPECT_EQ(unreachable.error().causes().size(), 1u);
}

// A server that trickles its version answer would hold the step for as
// long as its bytes keep coming; the run's stop request ends it at once.
TEST(ClusterAccess, AStopRequestEndsTheCheckWhileTheServerTrickles) {
    using namespace std::chrono_literals;
    auto server = installer_tests::TricklingApiServer::start(250ms);
    ASSERT_TRUE(server) << server.error().message();
    std::stop_source stop;
    std::jthread stopper([&] {
        while ((*server)->open() == 0) std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(1s);
        stop.request_stop();
    });
    const auto started = std::chrono::steady_clock::now();
    auto status = validate_cluster_access(
        cluster::ClusterConnection({"slow", "", config::ServiceAccountToken{(*server)->url(), base::SecretText("t")}}),
        stop.get_token());
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().chained_text(), "Failed to get Kubernetes server version: GET /version was stopped");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
}

}  // namespace
}  // namespace installer_commons::engine::kubeconfig
