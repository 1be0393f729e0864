#include "commons/config/registry_credentials.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

namespace installer_commons::config {
namespace {

constexpr const char* host_variable = "INSTALLER_HARBOR_HOST";
constexpr const char* username_variable = "INSTALLER_HARBOR_USERNAME";
constexpr const char* password_variable = "INSTALLER_HARBOR_PASSWORD";

HarborConfig harbor(std::string url, std::string username, std::string_view password = "") {
    HarborConfig config;
    config.url = std::move(url);
    config.username = std::move(username);
    config.password = base::SecretText(password);
    return config;
}

// Own cells and defaults per test: the process-wide cells can be written only
// once per process.
class RegistryCredentials : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {host_variable, username_variable, password_variable}) unsetenv(name);
        defaults.host = "registry.example.test";
        defaults.username = "reader";
        defaults.password = base::SecretText("built-in-secret");
    }
    void TearDown() override {
        for (const char* name : {host_variable, username_variable, password_variable}) unsetenv(name);
    }

    std::optional<HarborCredentials> resolve(const HarborConfig* section) {
        return resolve_harbor_credentials(section, HarborOverrideCells{host, username, password}, defaults);
    }

    OverrideCell host, username, password;
    HarborDefaults defaults;
};

TEST_F(RegistryCredentials, BuiltInDefaultsWhenNothingElseIsGiven) {
    auto credentials = resolve(nullptr);
    ASSERT_TRUE(credentials);
    EXPECT_EQ(credentials->host, "registry.example.test");
    EXPECT_EQ(credentials->username, "reader");
    EXPECT_EQ(credentials->password.expose(), "built-in-secret");
}

TEST_F(RegistryCredentials, EmptyHostOptionMeansNoRegistry) {
    host.set("");
    auto section = harbor("registry.from.config", "user");
    EXPECT_FALSE(resolve(&section));
}

TEST_F(RegistryCredentials, BlankHostFromTheEnvironmentDoesNotFallThrough) {
    setenv(host_variable, "   ", 1);
    auto section = harbor("registry.from.config", "user");
    EXPECT_FALSE(resolve(&section));
}

TEST_F(RegistryCredentials, HostIsTrimmedOfUnicodeWhiteSpaceWhateverItsSource) {
    auto section = harbor(" \tfrom.config\n", "user");
    EXPECT_EQ(resolve(&section)->host, "from.config");

    defaults.host =
        "\xC2\xA0"
        "from.default"
        "\xE3\x80\x80";  // no-break and ideographic space
    EXPECT_EQ(resolve(nullptr)->host, "from.default");

    setenv(host_variable, "\tfrom.environment ", 1);
    EXPECT_EQ(resolve(&section)->host, "from.environment");

    host.set("  from.option\t");
    EXPECT_EQ(resolve(&section)->host, "from.option");
}

TEST_F(RegistryCredentials, EmptySectionUrlFallsThroughToTheBuiltInHost) {
    auto section = harbor("", "user");
    EXPECT_EQ(resolve(&section)->host, "registry.example.test");
}

TEST_F(RegistryCredentials, EmptySectionUserNameMeansAnonymous) {
    auto section = harbor("registry.from.config", "");
    auto credentials = resolve(&section);
    EXPECT_EQ(credentials->username, "");
    // The password still falls through to the built-in one.
    EXPECT_EQ(credentials->password.expose(), "built-in-secret");
}

TEST_F(RegistryCredentials, EmptyEnvironmentUserNameWinsOverTheSection) {
    setenv(username_variable, "", 1);
    auto section = harbor("registry.from.config", "configured-user");
    EXPECT_EQ(resolve(&section)->username, "");
}

TEST_F(RegistryCredentials, EmptyPasswordOptionWinsOverTheEnvironment) {
    setenv(password_variable, "from-environment", 1);
    password.set("");
    EXPECT_EQ(resolve(nullptr)->password.expose(), "");
}

TEST_F(RegistryCredentials, PasswordChain) {
    auto with_password = harbor("h", "u", "from-config");
    auto without_password = harbor("h", "u", "");
    EXPECT_EQ(resolve(&with_password)->password.expose(), "from-config");
    EXPECT_EQ(resolve(&without_password)->password.expose(), "built-in-secret");
    setenv(password_variable, "from-environment", 1);
    EXPECT_EQ(resolve(&with_password)->password.expose(), "from-environment");
    password.set("from-option");
    EXPECT_EQ(resolve(&with_password)->password.expose(), "from-option");
}

TEST_F(RegistryCredentials, UserNameAndPasswordAreNotTrimmed) {
    username.set("  spaced user ");
    setenv(password_variable, " p ", 1);
    auto credentials = resolve(nullptr);
    EXPECT_EQ(credentials->username, "  spaced user ");
    EXPECT_EQ(credentials->password.expose(), " p ");
}

TEST_F(RegistryCredentials, EmptyDefaultsMeanAnonymousAccess) {
    defaults.username.clear();
    defaults.password = base::SecretText();
    auto credentials = resolve(nullptr);
    EXPECT_EQ(credentials->username, "");
    EXPECT_TRUE(credentials->password.empty());
}

TEST_F(RegistryCredentials, EnvironmentValueThatIsNotUtf8CountsAsUnset) {
    setenv(username_variable, "bad\xFF", 1);
    setenv(host_variable, "\xC3", 1);
    auto section = harbor("registry.from.config", "configured-user");
    auto credentials = resolve(&section);
    EXPECT_EQ(credentials->host, "registry.from.config");
    EXPECT_EQ(credentials->username, "configured-user");
}

TEST(ResolveHarborValue, FirstSourceWins) {
    const char* variable = "INSTALLER_TEST_HARBOR_VALUE";
    unsetenv(variable);
    OverrideCell cell;
    EXPECT_EQ(resolve_harbor_value(cell, variable, std::nullopt, std::nullopt), std::nullopt);
    EXPECT_EQ(resolve_harbor_value(cell, variable, std::nullopt, "default"), "default");
    EXPECT_EQ(resolve_harbor_value(cell, variable, "", "default"), "");
    setenv(variable, "", 1);
    EXPECT_EQ(resolve_harbor_value(cell, variable, "config", "default"), "");
    cell.set("option");
    EXPECT_EQ(resolve_harbor_value(cell, variable, "config", "default"), "option");
    unsetenv(variable);
}

TEST(OverrideCell, KeepsItsFirstValue) {
    OverrideCell cell;
    EXPECT_FALSE(cell.get());
    EXPECT_TRUE(cell.set(""));
    EXPECT_FALSE(cell.set("second"));
    EXPECT_EQ(cell.get(), std::optional<std::string_view>(""));
}

TEST(OverrideCell, ConcurrentWritersLeaveExactlyOneValue) {
    OverrideCell cell;
    std::vector<std::thread> writers;
    std::atomic<int> wins{0};
    for (int i = 0; i < 8; ++i) {
        writers.emplace_back([&, i] {
            if (cell.set("writer-" + std::to_string(i))) ++wins;
        });
    }
    for (auto& writer : writers) writer.join();
    EXPECT_EQ(wins.load(), 1);
    ASSERT_TRUE(cell.get());
    EXPECT_TRUE(cell.get()->starts_with("writer-"));
}

TEST(RegistryCredentialsBuiltIn, ProcessCellsUnwrittenGiveTheBuildDefaults) {
    for (const char* name : {host_variable, username_variable, password_variable}) unsetenv(name);
    const HarborDefaults& built_in = builtin_harbor_defaults();
    auto credentials = resolve_harbor_credentials(std::optional<HarborConfig>{});
    if (built_in.host.empty()) {
        EXPECT_FALSE(credentials);
        return;
    }
    ASSERT_TRUE(credentials);
    EXPECT_EQ(credentials->host, built_in.host);
    EXPECT_EQ(credentials->username, built_in.username);
    EXPECT_EQ(credentials->password, built_in.password);
}

}  // namespace
}  // namespace installer_commons::config
