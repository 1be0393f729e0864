#include "commons/engine/bundle/operator_applier.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "commons/base/log.h"
#include "commons/engine/cluster/cluster_connection.h"
#include "commons/engine/core/context.h"
#include "tests/support/broken_invariant.h"
#include "tests/support/scoped_env.h"
#include "tests/support/tool_stand_in.h"

namespace installer_commons::engine::bundle {
namespace {

using installer_tests::ToolStandIns;
using installer_tests::without_context;
using nlohmann::json;
using Args = std::vector<std::string>;

// value() throws on text that does not parse, so a mistyped URL stops the test at once.
platform::url::Url url(std::string_view text) { return platform::url::Url::parse(text).value(); }

// Values are set here so that a test can see them arrive in the release; the location is the part
// the tests vary.
catalog::Operator helm_operator(catalog::ChartLocation location) {
    return {"cnpg",
            "0.21.2",
            "cnpg-system",
            json{{"crds", {{"create", true}}}},
            {catalog::DeploymentMethod::Helm{std::move(location)}}};
}

// The space in the path is deliberate input: it shows that the manifest reaches kubectl as one
// argument.
catalog::Operator kubectl_operator() {
    return {"rabbitmq-operator",
            "2.9.0",
            "rabbitmq-system",
            std::nullopt,
            {catalog::DeploymentMethod::Kubectl{"manifests/rabbitmq operator.yaml"}}};
}

class OperatorApplierTest : public ::testing::Test {
protected:
    OperatorApplierTest() {
        context.state.kubernetes_cluster =
            config::KubernetesCluster{"prod", "https://127.0.0.1:6443",
                                      config::ServiceAccountToken{"https://127.0.0.1:6443", base::SecretText("token")}};
    }
    // Gives one program's calls in the order they ran, with the context option removed, so index 0
    // of each is the subcommand.
    std::vector<Args> runs(const std::string& program) const {
        std::vector<Args> found;
        for (const auto& call : tools.calls())
            if (call.program == program) found.push_back(without_context(call.args));
        return found;
    }

    ToolStandIns tools;
    Context context{config::Config{}, "/tmp"};
};

TEST_F(OperatorApplierTest, AChartFromAKnownRepositoryIsAddressedThroughItsRegisteredName) {
    tools.set_scenario({{"repositories", {{{"name", "mine"}, {"url", "https://charts.example.org/cnpg"}}}}});
    ASSERT_TRUE(apply_operator(
        helm_operator({catalog::ChartLocation::Repository{url("https://charts.example.org/cnpg")}}), context));
    auto helm = runs("helm");
    // The listing is call 0 and the install is call 3. No "repo add" is among them, because the
    // URL is already registered.
    ASSERT_EQ(helm.size(), 4u);
    EXPECT_EQ(helm[0], (Args{"repo", "list", "--output", "json"}));
    // Element 9 is the path of the values file, which differs from run to run, so it is compared
    // with itself; the file's content is checked through the release below.
    EXPECT_EQ(helm[3], (Args{"install", "cnpg", "mine/cnpg", "--namespace", "cnpg-system", "--create-namespace",
                             "--version", "0.21.2", "--values", helm[3][9], "--wait", "--timeout", "300s"}));
    EXPECT_EQ(tools.state()["releases"]["cnpg-system/cnpg"]["values"], (json{{"crds", {{"create", true}}}}));
}

// The registered repository has the same host but another path, so its URL does not match while
// the name derived from the host is taken. The new one gets the suffix "-2".
TEST_F(OperatorApplierTest, AnUnknownRepositoryIsAddedUnderANameNoOtherRepositoryUses) {
    base::log::CaptureSink log;
    tools.set_scenario(
        {{"repositories", {{{"name", "charts-example-org"}, {"url", "https://charts.example.org/other/"}}}}});
    ASSERT_TRUE(apply_operator(
        helm_operator({catalog::ChartLocation::Repository{url("https://charts.example.org/cnpg")}}), context));
    auto helm = runs("helm");
    // Two more calls than for a known repository: adding one runs "repo add" and then "repo
    // update", which moves the install from index 3 to index 5.
    ASSERT_EQ(helm.size(), 6u);
    EXPECT_EQ(helm[1], (Args{"repo", "add", "charts-example-org-2", "https://charts.example.org/cnpg"}));
    EXPECT_EQ(helm[2], (Args{"repo", "update"}));
    EXPECT_EQ(helm[5][2], "charts-example-org-2/cnpg");
    EXPECT_EQ(
        log.matching("Adding Helm repository 'charts-example-org-2' from 'https://charts.example.org/cnpg'").size(),
        1u);
}

TEST_F(OperatorApplierTest, AChartByUriListsRepositoriesButAddsNone) {
    ASSERT_TRUE(apply_operator(helm_operator({catalog::ChartLocation::Uri{url("oci://registry.example/charts/cnpg")}}),
                               context));
    auto helm = runs("helm");
    // The same four calls as for a known repository, with the full URI standing where the
    // repository and chart name would be.
    ASSERT_EQ(helm.size(), 4u);
    EXPECT_EQ(helm[0][0], "repo");
    EXPECT_EQ(helm[3][2], "oci://registry.example/charts/cnpg");
}

TEST_F(OperatorApplierTest, AManifestIsAppliedThenItsRolloutAwaitedThroughTheRunsKubeconfig) {
    ASSERT_TRUE(apply_operator(kubectl_operator(), context));
    auto calls = tools.calls();
    // Taken unfiltered, so this also shows that helm is not run for a manifest.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].args,
              (Args{"--context", "prod", "apply", "--server-side", "-f", "manifests/rabbitmq operator.yaml"}));
    EXPECT_EQ(calls[1].args, (Args{"--context", "prod", "rollout", "status", "-w", "deployment/rabbitmq-operator",
                                   "--namespace=rabbitmq-system"}));
    for (const auto& call : calls) {
        ASSERT_TRUE(call.kubeconfig_text) << "the kubeconfig exists while kubectl runs";
        EXPECT_NE(call.kubeconfig_text->find("token"), std::string::npos);
    }
    // One file for the whole run, gone with the run's connection.
    EXPECT_EQ(calls[0].env.at("KUBECONFIG"), calls[1].env.at("KUBECONFIG"));
    // Ends the run's connection by hand to show that the file, which holds the token, is removed
    // with it and not merely at the end of the process.
    context.cluster_connection->reset();
    EXPECT_FALSE(std::filesystem::exists(calls[0].env.at("KUBECONFIG")));
}

// A cluster given as a file is used in place, without a copy. The file names no context here, so
// kubectl gets "default" and not the record's name "prod".
TEST_F(OperatorApplierTest, AKubeconfigFileClusterUsesThatFileAndTheDefaultContext) {
    config::KubeconfigFile file;
    file.path = "/nonexistent/kubeconfig";
    context.state.kubernetes_cluster = config::KubernetesCluster{"prod", "", file};
    ASSERT_TRUE(apply_operator(kubectl_operator(), context));
    for (const auto& call : tools.calls()) {
        EXPECT_EQ(call.env.at("KUBECONFIG"), "/nonexistent/kubeconfig");
        EXPECT_EQ(Args(call.args.begin(), call.args.begin() + 2), (Args{"--context", "default"}));
    }
}

TEST_F(OperatorApplierTest, AFailedRolloutOnlyWarnsAndAFailedApplyFails) {
    base::log::CaptureSink log;
    // The rule matches the rollout alone, so the apply before it succeeds and the failure falls on
    // the wait.
    tools.set_scenario({{"rules", json::array({{{"program", "kubectl"},
                                                {"args", {"rollout"}},
                                                {"stderr", "error: deployments \"rabbitmq-operator\" not found\n"},
                                                {"exit", 1}}})}});
    ASSERT_TRUE(apply_operator(kubectl_operator(), context));
    EXPECT_EQ(log.matching("Deployment 'rabbitmq-operator' rollout status check failed: error: deployments "
                           "\"rabbitmq-operator\" not found")
                  .size(),
              1u);

    tools.set_scenario({{"rules", json::array({{{"program", "kubectl"},
                                                {"args", {"apply"}},
                                                {"stderr", "error: the path does not exist\n"},
                                                {"exit", 1}}})}});
    // The calls of the first half would otherwise be counted below, where a single call proves
    // that no rollout is awaited after a failed apply.
    tools.clear_calls();
    auto applied = apply_operator(kubectl_operator(), context);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().message(), "kubectl apply failed: error: the path does not exist");
    EXPECT_EQ(tools.calls().size(), 1u);
}

TEST_F(OperatorApplierTest, MissingProgramsAndClusterAreReported) {
    auto empty = base::TempDir::create_in_system_temp("empty-path-").value();
    // Held in an optional so the real search path can be restored before the checks, and not at
    // the end of the test.
    std::optional<installer_tests::ScopedEnv> path(std::in_place, "PATH", empty.path().c_str());
    auto no_kubectl = apply_operator(kubectl_operator(), context);
    auto no_helm = apply_operator(helm_operator({catalog::ChartLocation::Local{"./chart"}}), context);
    path.reset();
    ASSERT_FALSE(no_kubectl);
    EXPECT_EQ(no_kubectl.error().message(), "kubectl binary not found in PATH");
    // The message is the outer context, and the one cause beneath it is the failed search for the
    // program.
    EXPECT_EQ(no_kubectl.error().causes().size(), 1u);
    ASSERT_FALSE(no_helm);
    EXPECT_EQ(no_helm.error().message(), "Helm binary not found in PATH");

    context.state.kubernetes_cluster.reset();
    EXPECT_BROKEN_INVARIANT(apply_operator(kubectl_operator(), context), "Kubernetes cluster not found in context");
    // Neither the missing programs nor the missing cluster got as far as starting a process.
    EXPECT_TRUE(tools.calls().empty());
}

}  // namespace
}  // namespace installer_commons::engine::bundle
