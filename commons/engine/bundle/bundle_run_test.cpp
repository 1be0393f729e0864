#include "commons/engine/bundle/bundle_run.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commons/base/mutex.h"
#include "commons/engine/catalog/bundle_catalog_loading.h"
#include "commons/engine/installer_builder.h"
#include "commons/engine/progress.h"
#include "commons/engine/telemetry/telemetry_collector.h"
#include "tests/support/test_files.h"
#include "tests/support/tool_stand_in.h"

namespace installer_commons::engine::bundle {
namespace {

using installer_tests::ToolStandIns;
using nlohmann::json;

class RecordingSink final : public ProgressSink {
public:
    void emit(ProgressEvent event) override {
        base::MutexLock lock(mutex_);
        events_.push_back(std::move(event));
    }
    std::vector<std::string> lines() const {
        base::MutexLock lock(mutex_);
        std::vector<std::string> out;
        for (const auto& event : events_)
            out.push_back(event.id.substr(34) + " " + event.name + " " +
                          std::to_string(static_cast<int>(event.status)) + " " + event.error.value_or(""));
        return out;
    }

private:
    mutable base::Mutex mutex_;
    std::vector<ProgressEvent> events_ INSTALLER_GUARDED_BY(mutex_);
};

// A depends on nothing, B on A; both charts come from one repository that
// helm does not know yet, and only A's chart exists in it.
constexpr const char* two_modules = R"yaml(bundles:
  - id: 00000000-0000-0000-0000-00000000000b
    name: B
    version: "1"
    namespace: shared
    description: b
    dependencies: [00000000-0000-0000-0000-00000000000a]
    charts:
      - {name: missing, version: "2.0.0", repository: "https://charts.example/stable"}
  - id: 00000000-0000-0000-0000-00000000000a
    name: A
    version: "1"
    namespace: shared
    description: a
    charts:
      - {name: web, version: "1.0.0", repository: "https://charts.example/stable"}
      - {name: api, version: "1.0.0", repository: "https://charts.example/stable", namespace: other}
)yaml";

class BundleRun : public ::testing::Test {
protected:
    BundleRun() : context_(config::Config{}, dir_.path().string()) {
        installer_tests::write_file(dir_.path() / "kubeconfig", "apiVersion: v1\nkind: Config\n");
        context_.state.kubernetes_cluster = config::KubernetesCluster{
            "prod", "https://api", config::KubeconfigFile{(dir_.path() / "kubeconfig").string(), {}}};
        context_.config.settings.harbor = config::HarborConfig{"registry.example", "", base::SecretText()};
        context_.config.products =
            config::BundleInput{{base::Uuid::parse("00000000-0000-0000-0000-00000000000b").value()}, {}};
        context_.progress = sink_;
        hooks_.ensure_namespace = [this](const std::string& name, Context&) {
            namespaces_.push_back(name);
            return base::Status{};
        };
    }

    base::TempDir dir_ = std::move(*base::TempDir::create("bundle-run"));
    ToolStandIns tools_;
    std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
    Context context_;
    ModuleDeployHooks hooks_;
    std::vector<std::string> namespaces_;
};

TEST_F(BundleRun, DeploysInOrderAndStopsAtTheFirstFailingModule) {
    tools_.set_scenario({{"charts", {"charts-example/web@1.0.0", "charts-example/api@1.0.0"}}});
    auto catalog = catalog::parse_bundle_catalog(two_modules);
    ASSERT_TRUE(catalog.has_value()) << catalog.error().report_text();

    auto run = run_bundle(*catalog, context_, {}, hooks_);
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error().message(), "Failed to verify all charts exist in their repositories");
    EXPECT_EQ(sink_->lines(), (std::vector<std::string>{
                                  "0a Installing A 1 ",
                                  "0a Installing A 2 ",
                                  "0b Installing B 1 ",
                                  "0b Installing B 3 Failed to verify all charts exist in their repositories",
                              }));
    // The failed module stays recorded so that the next run retries it.
    EXPECT_EQ(context_.state.installed_modules.size(), 2u);
    // Both modules share one repository: added once, found by URL after.
    EXPECT_EQ(tools_.calls_starting({"repo", "add"}).size(), 1u);
    EXPECT_TRUE(tools_.calls_starting({"registry", "login"}).empty());
    EXPECT_EQ(namespaces_, (std::vector<std::string>{"other", "shared"}));
    EXPECT_EQ(context_.telemetry->chart_counters(), (telemetry::ChartCounters{2, 0}));
    EXPECT_TRUE(context_.value_providers.empty());
}

TEST_F(BundleRun, RefusesARunWithoutProductsOrWithMissingHooks) {
    auto catalog = catalog::parse_bundle_catalog(two_modules);
    ASSERT_TRUE(catalog.has_value());
    context_.config.products.reset();
    EXPECT_EQ(run_bundle(*catalog, context_, {}, hooks_).error().message(), "No BundleInput in context");
    EXPECT_TRUE(sink_->lines().empty());

    // A namespace that nobody can label fails the module rather than
    // reporting it deployed.
    tools_.set_scenario({{"charts", {"charts-example/web@1.0.0", "charts-example/api@1.0.0"}}});
    context_.config.products =
        config::BundleInput{{base::Uuid::parse("00000000-0000-0000-0000-00000000000a").value()}, {}};
    auto run = run_bundle(*catalog, context_, {}, ModuleDeployHooks{});
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error().chain().front(), "Failed to ensure bundle namespaces");
    EXPECT_TRUE(tools_.calls_starting({"upgrade"}).empty());
    EXPECT_TRUE(tools_.calls_starting({"install"}).empty());
}

// One module whose second chart names a value provider no catalog defines.
constexpr const char* unknown_provider = R"yaml(values:
  tier: from-catalog
  kept: yes-kept
bundles:
  - id: 00000000-0000-0000-0000-00000000000a
    name: A
    version: "1"
    namespace: shared
    description: a
    charts:
      - {name: web, version: "1.0.0", repository: "https://charts.example/stable"}
      - {name: api, version: "1.0.0", repository: "https://charts.example/stable", value-providers: [mystery]}
)yaml";

TEST_F(BundleRun, ChartValuesLoginAndAnUnknownValueProvider) {
    tools_.set_scenario({{"charts", {"charts-example/web@1.0.0", "charts-example/api@1.0.0"}}});
    auto catalog = catalog::parse_bundle_catalog(unknown_provider);
    ASSERT_TRUE(catalog.has_value()) << catalog.error().report_text();
    context_.config.settings.harbor = config::HarborConfig{"registry.example", "", base::SecretText("pw")};
    context_.config.products = config::BundleInput{{base::Uuid::parse("00000000-0000-0000-0000-00000000000a").value()},
                                                   platform::yaml::JsonValue(json{{"tier", "from-config"}})};

    auto run = run_bundle(*catalog, context_, {}, hooks_);
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error().message(), "Unknown value-provider 'mystery' on chart 'api'");

    // An empty user name with a password still logs in, the password kept
    // off the command line.
    const auto logins = tools_.calls_starting({"registry", "login", "registry.example"});
    ASSERT_EQ(logins.size(), 1u);
    for (const auto& arg : logins[0].args) EXPECT_NE(arg, "pw");

    // The chart before the failing one is deployed, over the catalog's values
    // with the configuration's merged in.
    const auto installs = tools_.calls_starting({"install", "web"});
    ASSERT_EQ(installs.size(), 1u);
    ASSERT_TRUE(installs[0].values_file_text.has_value());
    EXPECT_NE(installs[0].values_file_text->find("from-config"), std::string::npos);
    EXPECT_NE(installs[0].values_file_text->find("yes-kept"), std::string::npos);
    EXPECT_TRUE(tools_.calls_starting({"install", "api"}).empty());
}

// The Bundle step as the installer runs it from the default tree: a
// completed run forgets its fingerprints, so the next run goes through the
// module again and finds every release as it should be.
TEST_F(BundleRun, InstallerRunsTheBundleStepOnceAndRerunsNothing) {
    tools_.set_scenario({{"charts", {"charts-example/web@1.0.0", "charts-example/api@1.0.0"}}});
    const auto catalog_path = dir_.path() / "catalog.yaml";
    // Only the first chart: the second's provider is unknown.
    installer_tests::write_file(
        catalog_path,
        std::string(unknown_provider).substr(0, std::string(unknown_provider).find("      - {name: api")));
    ::setenv(catalog::bundle_environment_variable, catalog_path.c_str(), 1);

    auto build = [&] {
        InstallerBuilder builder;
        builder.state_dir = (dir_.path() / "state").string();
        config::Config config = context_.config;
        config.install_steps = {config::InstallStep::bundle};
        config.products = config::BundleInput{{base::Uuid::parse("00000000-0000-0000-0000-00000000000a").value()}, {}};
        builder.config = std::move(config);
        builder.executor_options.bundle_run = [this](const catalog::Bundle& bundle, Context& context,
                                                     std::stop_token stop) {
            return run_bundle(bundle, context, std::move(stop), hooks_);
        };
        auto installer = std::move(builder).build();
        EXPECT_TRUE(installer.has_value());
        installer->context().state.kubernetes_cluster = context_.state.kubernetes_cluster;
        installer->context().progress = sink_;
        return std::move(*installer);
    };

    Installer first = build();
    auto run = first.run();
    ::unsetenv(catalog::bundle_environment_variable);
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(tools_.calls_starting({"install", "web"}).size(), 1u);
    EXPECT_TRUE(first.context().completed_steps_hashes.empty());
    EXPECT_EQ(sink_->lines(), (std::vector<std::string>{"0a Installing A 1 ", "0a Installing A 2 "}));

    ::setenv(catalog::bundle_environment_variable, catalog_path.c_str(), 1);
    Installer second = build();
    ::unsetenv(catalog::bundle_environment_variable);
    tools_.clear_calls();
    ASSERT_TRUE(second.run().has_value());
    EXPECT_TRUE(tools_.calls_starting({"install"}).empty());
    EXPECT_TRUE(tools_.calls_starting({"upgrade"}).empty());
    EXPECT_FALSE(tools_.calls_starting({"repo", "list"}).empty());
    EXPECT_EQ(second.context().state.installed_modules.size(), 1u);
}

}  // namespace
}  // namespace installer_commons::engine::bundle
