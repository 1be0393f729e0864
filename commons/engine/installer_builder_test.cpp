/*
 * Builds installers over a temporary state directory and checks what comes out: the tree of
 * executors, the restored run and the errors of a failed build. The earlier tests fill in the
 * builder's fields themselves; the later ones go through init_installer, which learns the state
 * directory and the catalog path from the environment it is given. A stored run is made by saving
 * through a FileStore on the same directory, so the build reads it back as a later program start
 * would.
 */
#include "commons/engine/installer_builder.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "commons/base/files.h"
#include "commons/config/config_test_support.h"
#include "commons/engine/catalog/bundle_catalog_loading.h"
#include "commons/engine/core/sequence.h"
#include "commons/engine/store/file_store.h"
#include "tests/support/test_files.h"

namespace installer_commons::engine {
namespace {

class InstallerBuilding : public ::testing::Test {
protected:
    // Sets the state directory and nothing else, so build() has to come up with the store and the
    // telemetry collector itself.
    InstallerBuilder builder_with_dir() {
        InstallerBuilder builder;
        builder.state_dir = dir_.path().string();
        return builder;
    }

    base::TempDir dir_ = std::move(*base::TempDir::create("builder"));
};

TEST_F(InstallerBuilding, FirstStartBuildsTheFixedTreeWithADeploymentId) {
    InstallerBuilder builder = builder_with_dir();
    // The directory is still empty, so a configuration has to be given; without one the build
    // fails, as FailuresCarryTheirMessages shows.
    builder.config = config::Config{};
    auto installer = std::move(builder).build();
    ASSERT_TRUE(installer.has_value()) << installer.error().report_text();

    struct Expected {
        std::string id;
        std::string name;
        std::vector<std::string> children;
    };
    // Order counts, since the list is compared index by index with the run order. The ids also key
    // the stored fingerprints, as {"vm", "abc"} does in the next test.
    const std::vector<Expected> expected = {
        {"vm", "Provision Virtual Machines", {"Provision Virtual Machines", "Validate provisioned VMs"}},
        {"k8s",
         "Kubernetes Cluster Provisioning",
         {"Gather cluster credentials", "Validate node connectivity", "Provision Kubernetes cluster (RKE2)"}},
        {"kubeconfig", "Kubernetes Credentials Setup", {}},
        {"bundle", "Bundle", {}},
    };
    const auto& executors = installer->executors();
    // An assertion that ends the test, because the loop below indexes executors by the expected
    // size.
    ASSERT_EQ(executors.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].id);
        EXPECT_EQ(executors[i]->id(), expected[i].id);
        EXPECT_EQ(executors[i]->name(), expected[i].name);
        std::vector<std::string> children;
        // An executor that is no Sequence leaves the list empty, which is what kubeconfig and
        // bundle expect.
        if (const auto* sequence = dynamic_cast<const Sequence*>(executors[i].get()))
            for (const auto& child : sequence->children()) children.emplace_back(child->name());
        EXPECT_EQ(children, expected[i].children);
    }

    EXPECT_TRUE(installer->context().completed_steps_hashes.empty());
    EXPECT_EQ(installer->context().telemetry, installer->telemetry());
    const std::string id = installer->telemetry()->snapshot().deployment_id;
    EXPECT_FALSE(id.empty());
    // The collector's id must be the store's own, so telemetry and the state directory name the
    // same deployment.
    EXPECT_EQ(id, *installer->store()->deployment_id());
}

TEST_F(InstallerBuilding, TakesTheStoredRunAndItsConfigurationWhenNoneIsGiven) {
    config::Config stored_config;
    stored_config.settings.name = "stored";
    {
        // This store is gone before the build starts, so whatever the installer restores has come
        // from the files.
        store::FileStore store(dir_.path().string());
        store::State state;
        store::StepHashes hashes{{"vm", "abc"}};
        ASSERT_TRUE(store.save({stored_config, state, hashes}).has_value());
    }
    auto installer = std::move(builder_with_dir()).build();
    ASSERT_TRUE(installer.has_value()) << installer.error().report_text();
    EXPECT_EQ(installer->context().config.settings.name, "stored");
    EXPECT_EQ(installer->context().completed_steps_hashes, (store::StepHashes{{"vm", "abc"}}));

    // A given configuration wins over the stored one; the fingerprints stay.
    InstallerBuilder given = builder_with_dir();
    // A default configuration has an empty name, which tells it apart from the stored one named
    // "stored".
    given.config = config::Config{};
    auto rebuilt = std::move(given).build();
    ASSERT_TRUE(rebuilt.has_value());
    EXPECT_EQ(rebuilt->context().config.settings.name, "");
    EXPECT_EQ(rebuilt->context().completed_steps_hashes.size(), 1u);
}

TEST_F(InstallerBuilding, FailuresCarryTheirMessages) {
    auto without_config = std::move(builder_with_dir()).build();
    ASSERT_FALSE(without_config.has_value());
    EXPECT_EQ(without_config.error().message(),
              "InstallerBuilder: `config` is required when no persisted state is available");

    InstallerBuilder builder = builder_with_dir();
    builder.config = config::Config{};
    // The configuration is given, so the build gets past that check and the missing catalog file
    // is what fails.
    builder.environment.set_variable(catalog::bundle_environment_variable, (dir_.path() / "missing.yaml").string());
    auto without_catalog = std::move(builder).build();
    ASSERT_FALSE(without_catalog.has_value());
    EXPECT_EQ(without_catalog.error().message(),
              "Failed to load bundle from file: No such file or directory (os error 2)");
}

TEST_F(InstallerBuilding, AnUnreadableStoredRunFailsTheBuild) {
    // The bracket is never closed, so the YAML cannot be parsed. The given configuration does not
    // rescue the build: an unreadable run is an error, not an absent one.
    installer_tests::write_file(dir_.path() / "meta.yaml", "status: [not a status\n");
    InstallerBuilder builder = builder_with_dir();
    builder.config = config::Config{};
    EXPECT_FALSE(std::move(builder).build().has_value());
}

// Start-up as the program does it, on the state directory the environment
// names: it builds on an empty or stored directory, and a failure is handed
// back with its cause, leaving every stored file as it was.
TEST_F(InstallerBuilding, StartUpBuildsFromTheStateDirectoryOrHandsBackTheFailure) {
    const base::Environment environment{{"INSTALLER_STATE_DIR", dir_.path().string()}};

    auto first = init_installer(environment);
    ASSERT_TRUE(first.has_value()) << first.error().error.chained_text();
    // Building creates the deployment id but saves no run; meta.yaml is still absent until
    // something is saved.
    EXPECT_FALSE(installer_tests::read_file(dir_.path() / "deployment-id").empty());
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "meta.yaml"));

    config::Config stored_config;
    stored_config.settings.name = "stored";
    ASSERT_TRUE(store::FileStore(dir_.path().string()).save({stored_config, store::State{}, {{"k8s", "abc"}}}));
    auto restored = init_installer(environment);
    ASSERT_TRUE(restored.has_value());
    EXPECT_EQ(restored->context().config.settings.name, "stored");
    EXPECT_EQ(restored->context().completed_steps_hashes, (store::StepHashes{{"k8s", "abc"}}));

    {
        // Changed on a copy, so the corrupt-file case further down starts with a usable catalog
        // again.
        base::Environment missing = environment;
        missing.set_variable(catalog::bundle_environment_variable, (dir_.path() / "missing.yaml").string());
        auto failed = init_installer(missing);
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error().cause, InitFailure::Cause::catalog);
        EXPECT_EQ(failed.error().error.message(),
                  "Failed to load bundle from file: No such file or directory (os error 2)");
    }

    const std::string corrupt = "status: [not a status\n";
    installer_tests::write_file(dir_.path() / "meta.yaml", corrupt);
    // Written by the save above. It is kept to show that the failed start does not replace it with
    // the default configuration.
    const std::string config_text = installer_tests::read_file(dir_.path() / "config.yaml");
    auto failed = init_installer(environment);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().cause, InitFailure::Cause::stored_run);
    EXPECT_NE(failed.error().error.chained_text().find("meta.yaml"), std::string::npos)
        << failed.error().error.chained_text();
    EXPECT_EQ(installer_tests::read_file(dir_.path() / "meta.yaml"), corrupt);
    EXPECT_EQ(installer_tests::read_file(dir_.path() / "config.yaml"), config_text);
}

// A catalog file that would grow past its rendering's bounds stops the start
// with the bound it passes, where the operator sees it, rather than being
// listed and then refused at install: here a list nested 120 deep, whose
// template indents each of its 200,000 entries by as many levels.
TEST_F(InstallerBuilding, ACatalogPastItsRenderingsBoundsStopsTheStart) {
    // One "0" here and 199,999 from the loop make 200,000 entries. At two spaces a level, 120
    // levels indent them by 48,000,000 bytes, above the 33,554,432 allowed, though the file itself
    // is only about 400 KB.
    std::string catalog = "bundles: []\nvalues:\n  a: " + std::string(120, '[') + "0";
    for (int i = 1; i < 200'000; ++i) catalog += ",0";
    catalog += std::string(120, ']') + "\n";
    const auto path = dir_.path() / "deep.yaml";
    installer_tests::write_file(path, catalog);
    base::Environment environment{{"INSTALLER_STATE_DIR", dir_.path().string()}};
    environment.set_variable(catalog::bundle_environment_variable, path.string());

    auto failed = init_installer(environment);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().cause, InitFailure::Cause::catalog);
    const std::string& message = failed.error().error.message();
    // Only the two ends of the message are fixed; the computed size between them is left open.
    EXPECT_TRUE(message.starts_with("Failed to load bundle from file: the catalog's template may take ")) << message;
    EXPECT_TRUE(message.ends_with(" bytes, more than the 33554432 a catalog's template may take")) << message;
}

}  // namespace
}  // namespace installer_commons::engine
