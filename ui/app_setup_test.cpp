/*
 * Checks the way from the command line to a started program. Parsed arguments go through
 * apply_command_line into an environment record, and the tests read them back there and through
 * the credential and catalog loaders. The AppSetupStart fixture then runs app_setup over a
 * temporary state directory and looks at what the app handle manages, what was logged and what the
 * files hold afterwards. The last test checks only the dialog text, from a failure made by hand.
 */
#include "ui/app_setup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "commons/base/files.h"
#include "commons/base/log.h"
#include "commons/config/config_test_support.h"
#include "commons/config/registry_credentials.h"
#include "commons/engine/catalog/bundle_catalog_loading.h"
#include "commons/engine/store/file_store.h"
#include "tests/support/test_files.h"
#include "ui/app_context.h"
#include "ui/test_app.h"

namespace installer_ui_lib {
namespace {

namespace base = installer_commons::base;
namespace config = installer_commons::config;
namespace engine = installer_commons::engine;
using installer_tests::read_file;
using installer_tests::write_file;

constexpr std::string_view small_catalog =
    "bundles:\n  - {id: 00000000-0000-0000-0000-00000000000a, name: from-option, version: '1', namespace: o, "
    "description: d}\n";

// Quotes the value so that an option given as empty text, shown as '', differs from one that was
// not given, shown as unset.
std::string shown(const base::Environment& environment, const char* variable) {
    auto value = environment.option(variable);
    return value ? "'" + std::string(*value) + "'" : "unset";
}

TEST(AppSetup, CommandLineValuesReachTheirCellsAndTheUpdateSetting) {
    struct Case {
        std::string label;
        shell::CommandLineMatches command_line;
        std::string expected;  // bundle host username password ignore_update
    };
    auto parsed = [](std::vector<std::string> arguments) {
        return shell::parse_command_line(option_table(), arguments);
    };
    // In the parse failure case the host stands before the unknown option and is well formed, yet
    // it is expected unset: a failed parse yields no values, not the ones read so far. The last
    // case builds the values by hand to put flags where text belongs and text where the flag
    // belongs; even the text yes leaves ignore_update false.
    const std::vector<Case> cases = {
        {"none", parsed({}), "unset unset unset unset false"},
        {"flag", parsed({"--ignore-update"}), "unset unset unset unset true"},
        {"empty user name", parsed({"--harbor-username", ""}), "unset unset '' unset false"},
        {"short bundle", parsed({"-b", "/tmp/catalog.yaml"}), "'/tmp/catalog.yaml' unset unset unset false"},
        {"all",
         parsed({"--bundle", "/c.yaml", "--harbor-host", "registry.test", "--harbor-username", "robot",
                 "--harbor-password", "s3cret", "--ignore-update"}),
         "'/c.yaml' 'registry.test' 'robot' 's3cret' true"},
        {"parse failure", parsed({"--harbor-host", "registry.test", "--unknown"}), "unset unset unset unset false"},
        {"values of another kind",
         shell::CommandLineValues{{"bundle", true}, {"harbor-host", false}, {"ignore-update", std::string("yes")}},
         "unset unset unset unset false"},
    };
    for (const auto& c : cases) {
        // Each case needs its own record, because options written for one case would keep their
        // values in the next.
        base::Environment environment;
        auto settings = apply_command_line(c.command_line, environment);
        EXPECT_EQ(shown(environment, engine::catalog::bundle_environment_variable) + " " +
                      shown(environment, config::harbor_host_variable) + " " +
                      shown(environment, config::harbor_username_variable) + " " +
                      shown(environment, config::harbor_password_variable) + " " +
                      (settings.ignore_update ? "true" : "false"),
                  c.expected)
            << c.label;
    }
}

TEST(AppSetup, TheOptionsAreWhatCredentialsAndCatalogLoadingRead) {
    auto dir = base::TempDir::create("app-setup-catalog-").value();
    const auto catalog = dir.path() / "catalog.yaml";
    write_file(catalog, small_catalog);

    // Both variables hold values that must lose: the user name to an option, and the catalog path
    // to an option naming a file that exists.
    base::Environment environment{{config::harbor_username_variable, "from-environment"},
                                  {engine::catalog::bundle_environment_variable, "/missing/catalog.yaml"}};
    environment.set_option(config::harbor_username_variable, "first");  // an option keeps its first value
    apply_command_line(
        shell::parse_command_line(option_table(), {"-b", catalog.string(), "--harbor-host", "registry.test",
                                                   "--harbor-username", "robot", "--harbor-password", ""}),
        environment);
    // Every default differs from what is expected. The host comes from the command line, the user
    // name stays first although robot was given later, and the empty password counts as given, so
    // the default p is not used.
    auto credentials = config::resolve_harbor_credentials(
        nullptr, environment, config::HarborDefaults{"default.test", "u", base::SecretText("p")});
    ASSERT_TRUE(credentials.has_value());
    EXPECT_EQ(credentials->host, "registry.test");
    EXPECT_EQ(credentials->username, "first");
    EXPECT_TRUE(credentials->password.empty());

    // The variable still names a missing file, so loading succeeds only if the option's path is
    // the one read.
    auto loaded = engine::catalog::load_bundle_catalog(environment);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().chained_text();
    ASSERT_EQ(loaded->bundles.size(), 1u);
    EXPECT_EQ(loaded->bundles[0].name, "from-option");
}

// Gives each test a state directory of its own and a record whose INSTALLER_STATE_DIR points
// there. dir has to be declared before environment, whose initializer reads its path.
class AppSetupStart : public ::testing::Test {
protected:
    base::TempDir dir = base::TempDir::create("app-setup-state-").value();
    base::Environment environment{{"INSTALLER_STATE_DIR", dir.path().c_str()}};

    base::Status setup(shell::AppHandle& app) {
        // app_setup writes into the record it is given. Working on a copy lets one test run
        // several setups that each begin from the fixture's record.
        base::Environment copy = environment;
        return app_setup(app, copy);
    }
};

TEST_F(AppSetupStart, ManagesTheSettingAndTheInstallerBuiltFromTheStateDirectory) {
    testing::TestApp first;
    ASSERT_TRUE(setup(first.app));
    ASSERT_NE(first.app.state<UpdateCheckSettings>(), nullptr);
    EXPECT_FALSE(first.app.state<UpdateCheckSettings>()->ignore_update);
    ASSERT_NE(first.app.state<ManagedInstaller>(), nullptr);
    EXPECT_FALSE(read_file(dir.path() / "deployment-id").empty());

    // Stores a configuration and one step hash between the two starts. The second app is a new
    // one, so what it shows must have been read from the directory.
    config::Config stored;
    stored.settings.name = "earlier run";
    ASSERT_TRUE(engine::store::FileStore(dir.path().string()).save({stored, engine::store::State{}, {{"k8s", "0f"}}}));
    testing::TestApp second;
    ASSERT_TRUE(setup(second.app));
    // Keeps a reference of its own to the installer. It is declared before access, so the lock is
    // released before that reference goes.
    auto installer = second.app.state<ManagedInstaller>()->installer;
    auto access = installer->lock();
    EXPECT_EQ(access->context().config.settings.name, "earlier run");
    EXPECT_EQ(access->context().completed_steps_hashes.count("k8s"), 1u);
}

TEST_F(AppSetupStart, AnInstallerThatCannotBeBuiltIsLoggedAndExplainedAndChangesNothing) {
    // The bracket is not closed, so this YAML does not parse; config.yaml is well formed and is
    // there to show that it stays as it was.
    write_file(dir.path() / "meta.yaml", "status: [broken\n");
    write_file(dir.path() / "config.yaml", "settings: {name: kept}\n");
    {
        base::log::CaptureSink log;
        testing::TestApp app;
        auto failure = setup(app.app);
        ASSERT_FALSE(failure.has_value());
        const std::string& text = failure.error().message();
        EXPECT_NE(text.find("Failed to parse meta file"), std::string::npos) << text;
        EXPECT_NE(text.find("Repair or remove meta.yaml"), std::string::npos) << text;
        EXPECT_NE(text.find(dir.path().string()), std::string::npos) << text;
        EXPECT_EQ(app.app.state<ManagedInstaller>(), nullptr);
        auto records = log.matching("Shouldn't fail to build installer, default config is set: ");
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, base::log::Level::error);
        EXPECT_NE(records[0].text.find("Failed to parse meta file"), std::string::npos);
    }
    // A failed start must not rewrite the state, since the operator is told to repair or remove
    // meta.yaml.
    EXPECT_EQ(read_file(dir.path() / "meta.yaml"), "status: [broken\n");
    EXPECT_EQ(read_file(dir.path() / "config.yaml"), "settings: {name: kept}\n");

    // With the broken meta file gone, the catalog is what stops the next start.
    std::filesystem::remove(dir.path() / "meta.yaml");
    const std::string missing = (dir.path() / "missing.yaml").string();
    environment.set_variable("INSTALLER_BUNDLE", missing);
    testing::TestApp app;
    auto failure = setup(app.app);
    ASSERT_FALSE(failure.has_value());
    EXPECT_EQ(failure.error().message(),
              "Failed to load bundle from file: No such file or directory (os error 2)\n\nThe module catalog '" +
                  missing +
                  "' cannot be loaded. Fix that file, given with the bundle option (-b) or in INSTALLER_BUNDLE, or "
                  "leave both unset to use the built-in catalog, then start the installer again.");
}

// The catalog that stops the start is named in the dialog, as outside text:
// escaped, and cut short.
TEST(AppSetup, TheStartErrorNamesTheCatalogFileAsOutsideText) {
    const engine::InitFailure failure{engine::InitFailure::Cause::catalog,
                                      base::Error("Failed to load bundle from file: too many nodes")};
    const std::string advice_end =
        "' cannot be loaded. Fix that file, given with the bundle option (-b) or in INSTALLER_BUNDLE, or leave both "
        "unset to use the built-in catalog, then start the installer again.";
    struct Case {
        std::string what;
        std::optional<std::string> file;
        std::string text;
    };
    // The long path has 5001 characters, the slash and 5000 times x. The text keeps the first 400,
    // the slash and 399 times x, and marks the cut with an ellipsis. Without a file the sentence
    // has no quoted path and speaks of the catalog file in general.
    const Case cases[] = {
        {"a path as it is", "/srv/catalogs/bundle.yaml",
         "Failed to load bundle from file: too many nodes\n\nThe module catalog '/srv/catalogs/bundle.yaml" +
             advice_end},
        {"a line break and a right-to-left override escaped", "/tmp/a\nb\u202Egnp.yaml",
         "Failed to load bundle from file: too many nodes\n\nThe module catalog '/tmp/a\\nb\\u{202e}gnp.yaml" +
             advice_end},
        {"a path of 5000 bytes cut", "/" + std::string(5000, 'x'),
         "Failed to load bundle from file: too many nodes\n\nThe module catalog '/" + std::string(399, 'x') + "\u2026" +
             advice_end},
        {"the built-in catalog, which has no file", std::nullopt,
         "Failed to load bundle from file: too many nodes\n\nThe module catalog cannot be loaded. Fix the catalog "
         "file given with the bundle option (-b) or in INSTALLER_BUNDLE, or leave both unset to use the built-in "
         "catalog, then start the installer again."},
    };
    for (const auto& c : cases) EXPECT_EQ(init_failure_text(failure, "/state", c.file), c.text) << c.what;
}

}  // namespace
}  // namespace installer_ui_lib
