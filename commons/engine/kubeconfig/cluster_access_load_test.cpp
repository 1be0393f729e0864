// The access check against a stand-in API server that answers each of the
// 133 reviews at once: a burst of requests on one connection.

#include "commons/engine/kubeconfig/cluster_access.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "commons/base/log.h"
#include "commons/engine/cluster/cluster.h"
#include "commons/engine/kubeconfig/cluster_access_test.h"
#include "tests/support/kube_api_fixture.h"

namespace installer_commons::engine::kubeconfig {
namespace {

using installer_tests::start_api;

// Follows the success path and pins both its traffic and its log: one GET for the version and one
// POST for each of the table's 133 verbs.
TEST(ClusterAccess, GrantedClusterLogsEveryRowAndSendsEveryReview) {
    auto api = start_api({.minor = "31+"});
    ASSERT_TRUE(api);
    base::log::CaptureSink log;
    auto status = validate_cluster_access(cluster::ClusterConnection(cluster_of(*api)));
    ASSERT_TRUE(status) << status.error().chained_text();
    EXPECT_EQ(api->request_count("POST"), 133u);
    EXPECT_EQ(api->request_count("GET"), 1u);
    // The version and every review share one HTTP/2 connection.
    EXPECT_EQ(api->connections(), 1u);
    for (const auto& request : api->requests()) EXPECT_EQ(request.protocol, "h2");
    auto lines = texts(log.records(), base::log::Level::info);
    // Four opening lines, 29 rows and the closing line make 34, so a lost or extra info line fails
    // here. The rows are counted rather than compared by position, since they finish in any order.
    ASSERT_EQ(lines.size(), 34u);
    EXPECT_EQ(lines[0], "Connecting to cluster: prod");
    EXPECT_EQ(lines[1], "✓ Connected to Kubernetes v1.31+");
    EXPECT_EQ(lines[2], "Validating required permissions for Ansible installer script...");
    EXPECT_EQ(lines[3], "  → Checking required permissions...");
    EXPECT_EQ(log.matching(": Permissions granted").size(), 29u);
    // The core group's name is empty, so its rows start with a bare slash.
    EXPECT_EQ(log.matching("  ✓ /nodes: Permissions granted").size(), 1u);
    EXPECT_EQ(lines.back(), "✓ Installation permissions validated");
    // Every review asks about a resource in all namespaces, nothing more.
    auto review = api->requests().back();
    EXPECT_EQ(review.content_type, "application/json");
    EXPECT_EQ(review.body.find("namespace"), std::string::npos);
}

// Two denied verbs on one row give a single line for that row, and a review answered without a
// status counts as not granted rather than as an error. Both rows are reported, so the check does
// not stop at the first one that falls short.
TEST(ClusterAccess, DeniedVerbsMakeOneMissingLinePerRow) {
    auto api = start_api({.denied = {"/secrets/get", "/secrets/update"}, .without_status = {"batch/jobs/watch"}});
    ASSERT_TRUE(api);
    base::log::CaptureSink log;
    auto status = validate_cluster_access(cluster::ClusterConnection(cluster_of(*api)));
    ASSERT_FALSE(status);
    // A refusal has no underlying cause, so the chain is this one message.
    EXPECT_EQ(status.error().chain(),
              std::vector<std::string>{"Insufficient permissions: Some required resource permissions are missing"});
    // 29 rows less secrets and jobs leave 27.
    EXPECT_EQ(log.matching(": Permissions granted").size(), 27u);
    auto missing = texts(log.matching("Missing permissions"));
    std::ranges::sort(missing);  // rows finish in any order
    EXPECT_EQ(missing,
              (std::vector<std::string>{"  ✗ /secrets: Missing permissions", "  ✗ batch/jobs: Missing permissions"}));
    EXPECT_EQ(log.matching("All required permissions must be granted for installation.").size(), 1u);
    EXPECT_EQ(log.matching("cluster-admin privileges or the minimum").back().text,
              "Please ensure the user has cluster-admin privileges or the minimum");
}

}  // namespace
}  // namespace installer_commons::engine::kubeconfig
