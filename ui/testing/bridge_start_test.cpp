// The test bridge starts as the program does: the installer is built from
// the state directory and the command line before the first command, and a
// start-up that cannot build it ends with the start-up text and exit code 1.

#include <gtest/gtest.h>

#include "commons/base/files.h"
#include "commons/engine/store/file_store.h"
#include "tests/support/test_files.h"
#include "ui/testing/bridge_process.h"

namespace installer_ui_lib::testing {
namespace {

namespace base = installer_commons::base;
using installer_tests::read_file;
using installer_tests::write_file;
using nlohmann::json;

// Each test gets its own temporary folder, and the bridges it starts share one state directory
// inside it. A later start therefore finds what an earlier one left there.
class BridgeStart : public ::testing::Test {
protected:
    // The variables point the process at the test's state directory, and the catalog is passed
    // both ways: as a variable here and, when a test wants it, as an option in the arguments. The
    // counter goes up before the name is built, so the logs are bridge-1.log, bridge-2.log and so
    // on, and a second start does not mix its output with the first's.
    std::unique_ptr<BridgeProcess> start(const std::vector<std::string>& arguments = {},
                                         std::optional<std::string> catalog = std::nullopt) {
        return std::make_unique<BridgeProcess>(
            arguments,
            std::map<std::string, std::optional<std::string>>{
                {"INSTALLER_STATE_DIR", state().string()}, {"INSTALLER_BUNDLE", catalog}, {"INSTALLER_LOG", "info"}},
            work.path() / ("bridge-" + std::to_string(++starts) + ".log"));
    }
    // Gives the path without creating the directory: the first test leaves that to the bridge,
    // while a test that plants a file must create it first.
    std::filesystem::path state() const { return work.path() / "state"; }

    base::TempDir work = base::TempDir::create("bridge-start-").value();
    int starts = 0;
};

// The inner block ends the first bridge before the store is written, so the second one starts on
// finished files.
TEST_F(BridgeStart, StartsOnAnEmptyStateDirectoryAndOnAStoredRun) {
    {
        auto bridge = start();
        ASSERT_TRUE(bridge->wait_listening()) << bridge->output();
        auto answer = bridge->invoke("greet", {{"name", "bridge"}});
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->value, "Hello, bridge! You've been greeted from C++!");
        EXPECT_EQ(read_file(state() / "deployment-id").size(), 36u);
    }
    // Kept from the first start and compared at the end: a second start must reuse the identifier,
    // not write a new one.
    const std::string id = read_file(state() / "deployment-id");

    installer_commons::config::Config stored;
    // A name of its own tells the stored configuration from a default one in the answer below.
    stored.settings.name = "stored run";
    ASSERT_TRUE(installer_commons::engine::store::FileStore(state().string())
                    .save({stored, installer_commons::engine::store::State{}, {}}));
    auto bridge = start();
    ASSERT_TRUE(bridge->wait_listening()) << bridge->output();
    auto unknown = bridge->invoke("get_configuration");
    ASSERT_TRUE(unknown);
    EXPECT_FALSE(unknown->ok);
    EXPECT_EQ(unknown->value, "Command get_configuration not found");
    auto config = bridge->invoke("get_config");
    ASSERT_TRUE(config);
    EXPECT_EQ(config->value["settings"]["name"], "stored run") << config->value;
    auto first = bridge->invoke("first_time_installation");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->value, false);
    EXPECT_EQ(read_file(state() / "deployment-id"), id);
}

// Two separate causes are tried in turn, a broken stored run and a missing catalog.
TEST_F(BridgeStart, AStartThatCannotBuildTheInstallerEndsWithItsReasonAndCode1) {
    std::filesystem::create_directories(state());
    // The bracket is never closed, so the file is not valid YAML.
    write_file(state() / "meta.yaml", "status: [broken\n");
    {
        auto bridge = start();
        EXPECT_EQ(bridge->wait_exit(), 1);
        // Read after the exit, when the process has nothing more to say.
        const std::string output = bridge->output();
        EXPECT_NE(output.find("Cannot start Vantorel Installer"), std::string::npos) << output;
        EXPECT_NE(output.find("Shouldn't fail to build installer, default config is set: Failed to parse meta file"),
                  std::string::npos)
            << output;
        EXPECT_NE(output.find("Repair or remove meta.yaml"), std::string::npos) << output;
        // The failed start must leave the operator's file as it was, since the text asks for its
        // repair.
        EXPECT_EQ(read_file(state() / "meta.yaml"), "status: [broken\n");
    }
    // Left in place, the broken file could end the next start too, and the exit code would say
    // nothing about the catalog.
    std::filesystem::remove(state() / "meta.yaml");

    // The option names the catalog even when the environment names a good one.
    write_file(work.path() / "good.yaml", "bundles: []\n");
    auto bridge = start({"-b", (work.path() / "missing.yaml").string()}, (work.path() / "good.yaml").string());
    EXPECT_EQ(bridge->wait_exit(), 1);
    const std::string output = bridge->output();
    EXPECT_NE(output.find("Failed to load bundle from file: No such file or directory"), std::string::npos) << output;
    // The option's file is the one named, not the environment's.
    EXPECT_NE(output.find("The module catalog '" + (work.path() / "missing.yaml").string() +
                          "' cannot be loaded. Fix that file, given with the bundle option (-b) or in "
                          "INSTALLER_BUNDLE"),
              std::string::npos)
        << output;
}

}  // namespace
}  // namespace installer_ui_lib::testing
