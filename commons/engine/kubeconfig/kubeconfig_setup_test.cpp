/*
 * Checks how the executor describes itself, and how validate and execute answer a configuration
 * that names no cluster, all without a node.
 */
#include "commons/engine/kubeconfig/kubeconfig_setup.h"

#include <gtest/gtest.h>

#include "commons/engine/core/context.h"

namespace installer_commons::engine::kubeconfig {
namespace {

TEST(KubeconfigSetupExecutor, DescribesItself) {
    KubeconfigSetup setup;
    Context context(config::Config{}, "/tmp/unused-state");
    EXPECT_EQ(setup.name(), "Kubernetes Credentials Setup");
    EXPECT_EQ(setup.id(), "kubeconfig");
    EXPECT_EQ(setup.estimated_duration(context), 15u);
    ASSERT_EQ(setup.steps(context).size(), 1u);
    EXPECT_EQ(setup.steps(context)[0].title, "Kubernetes Credentials Setup");
    EXPECT_EQ(setup.required_tools().at(0).name, "kubectl");
    // A returned list means problems were found and an empty optional means none, so success is
    // the false case below.
    auto problems = setup.validate(context, {});
    ASSERT_TRUE(problems);
    EXPECT_EQ(problems->at(0).kind, config::ConfigErrorKind::invalid_configuration);
    EXPECT_EQ(setup.execute(context, {}).error().message(),
              "No `infrastructure` section configured and no `settings.kube_config` provided");
    // Empty URL and token are enough here: validate accepts the entry without trying to reach the
    // cluster.
    context.config.settings.kube_config =
        config::KubernetesCluster{"x", "", config::ServiceAccountToken{"", base::SecretText("")}};
    EXPECT_FALSE(setup.validate(context, {}));
}

}  // namespace
}  // namespace installer_commons::engine::kubeconfig
