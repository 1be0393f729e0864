// The "Bundle" step as the installer runs it from the default tree, against
// a helm stand-in and recorded cluster writes.

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "commons/base/files.h"
#include "commons/engine/bundle/bundle_run.h"
#include "commons/engine/catalog/bundle_catalog_loading.h"
#include "commons/engine/installer_builder.h"
#include "tests/support/fake_cluster_writes.h"
#include "tests/support/fake_executor.h"
#include "tests/support/test_files.h"
#include "tests/support/tool_stand_in.h"

namespace installer_commons::engine {
namespace {

// Module A with one chart, from a repository helm does not know yet.
constexpr const char* one_module = R"yaml(bundles:
  - {id: 00000000-0000-0000-0000-00000000000a, name: A, version: "1", namespace: shared, description: a,
     charts: [{name: web, version: "1.0.0", repository: "https://charts.example/stable"}]}
)yaml";

// Each event as its module's title and status.
std::vector<std::pair<std::string, ProgressStatus>> steps_of(const installer_tests::RecordingSink& sink) {
    // Events keep the order in which the sink recorded them, so a comparison with this list checks
    // order and count as well as content.
    std::vector<std::pair<std::string, ProgressStatus>> out;
    for (const auto& event : sink.events()) out.emplace_back(event.name, event.status);
    return out;
}

// A completed run forgets its fingerprints, so the next run goes through the
// module again and finds every release as it should be.
TEST(BundleInstallation, InstallerRunsTheBundleStepOnceAndRerunsNothing) {
    // The kubeconfig, the catalog and the state directory all sit under this one directory, so
    // both installers work on the same files.
    const base::TempDir dir = std::move(*base::TempDir::create("bundle-installation"));
    installer_tests::ToolStandIns tools;
    installer_tests::FakeClusterWrites writes;
    // Both installers report to this one sink, so it gathers the events of the two runs one after
    // the other.
    const auto sink = std::make_shared<installer_tests::RecordingSink>();
    tools.set_scenario({{"charts", {"charts-example/web@1.0.0", "charts-example/api@1.0.0"}}});
    installer_tests::write_file(dir.path() / "kubeconfig", "apiVersion: v1\nkind: Config\n");
    const config::KubernetesCluster cluster{"prod", "https://api",
                                            config::KubeconfigFile{(dir.path() / "kubeconfig").string(), {}}};
    const auto catalog_path = dir.path() / "catalog.yaml";
    installer_tests::write_file(catalog_path, one_module);

    // Each call makes a fresh builder, because build() is called on an rvalue and uses the builder
    // up. The state directory is the same on each call, so the second installer starts from what
    // the first one left there.
    auto build = [&] {
        InstallerBuilder builder;
        builder.environment.set_variable(catalog::bundle_environment_variable, catalog_path.string());
        builder.state_dir = (dir.path() / "state").string();
        config::Config config;
        config.settings.harbor = config::HarborConfig{"registry.example", "", base::SecretText()};
        config.install_steps = {config::InstallStep::bundle};
        // This id is the one module A has in one_module; the two must change together.
        config.products = config::BundleInput{{base::Uuid::parse("00000000-0000-0000-0000-00000000000a").value()}, {}};
        builder.config = std::move(config);
        // The lambda holds writes by reference, so writes has to outlive both installers; it is
        // declared before them and is destroyed after them.
        builder.executor_options.bundle_run = [&writes](const catalog::Bundle& bundle, Context& context,
                                                        std::stop_token stop) {
            return bundle::run_bundle(bundle, context, std::move(stop), writes);
        };
        auto installer = std::move(builder).build();
        // This is EXPECT and not ASSERT because an ASSERT macro returns without a value, which a
        // lambda returning an Installer cannot do.
        EXPECT_TRUE(installer.has_value());
        installer->context().state.kubernetes_cluster = cluster;
        installer->context().progress = sink;
        return std::move(*installer);
    };

    Installer first = build();
    auto run = first.run();
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(tools.calls_starting({"install", "web"}).size(), 1u);
    EXPECT_TRUE(first.context().completed_steps_hashes.empty());
    // The comparison must come before the second run, since that run reports to the same sink and
    // could add events.
    EXPECT_EQ(steps_of(*sink),
              (std::vector<std::pair<std::string, ProgressStatus>>{{"Installing A", ProgressStatus::started},
                                                                   {"Installing A", ProgressStatus::completed}}));

    Installer second = build();
    // Without this the install call of the first run would still be counted, and the check for no
    // installs below would fail.
    tools.clear_calls();
    ASSERT_TRUE(second.run().has_value());
    EXPECT_TRUE(tools.calls_starting({"install"}).empty());
    EXPECT_TRUE(tools.calls_starting({"upgrade"}).empty());
    // A repo list call shows that the second run did reach helm, so the two empty lists above mean
    // nothing needed changing and not that the step was skipped.
    EXPECT_FALSE(tools.calls_starting({"repo", "list"}).empty());
    EXPECT_EQ(second.context().state.installed_modules.size(), 1u);
}

}  // namespace
}  // namespace installer_commons::engine
