/*
 * Checks how each registry value is picked when several sources supply it. The fixture gives every
 * test a fresh environment and a set of defaults, so a test adds only the sources it needs and
 * reads the winner from the result. The last two tests work without the fixture: one calls the
 * single-value lookup directly, the other uses the defaults compiled into the program.
 */
#include "commons/config/registry_credentials.h"

#include <gtest/gtest.h>

namespace installer_commons::config {
namespace {

// An option and its variable share one name, so the same constant serves both set_option and
// set_variable.
constexpr const char* host_variable = harbor_host_variable;
constexpr const char* username_variable = harbor_username_variable;
constexpr const char* password_variable = harbor_password_variable;

// Builds a settings section; leaving out the password gives an empty one, which counts as not
// configured.
HarborConfig harbor(std::string url, std::string username, std::string_view password = "") {
    HarborConfig config;
    config.url = std::move(url);
    config.username = std::move(username);
    config.password = base::SecretText(password);
    return config;
}

// Own environment and defaults per test, none of them the process's.
class RegistryCredentials : public ::testing::Test {
protected:
    // All three defaults are non-empty and differ from the values the tests set, so a result shows
    // which source it came from.
    void SetUp() override {
        defaults.host = "registry.example.test";
        defaults.username = "reader";
        defaults.password = base::SecretText("built-in-secret");
    }

    // A null section stands for settings without a harbor part.
    std::optional<HarborCredentials> resolve(const HarborConfig* section) {
        return resolve_harbor_credentials(section, environment, defaults);
    }

    base::Environment environment;
    // Tests may change these freely, since the framework builds a new fixture object for each
    // test.
    HarborDefaults defaults;
};

TEST_F(RegistryCredentials, BuiltInDefaultsWhenNothingElseIsGiven) {
    auto credentials = resolve(nullptr);
    ASSERT_TRUE(credentials);
    EXPECT_EQ(credentials->host, "registry.example.test");
    EXPECT_EQ(credentials->username, "reader");
    EXPECT_EQ(credentials->password.expose(), "built-in-secret");
}

// The empty option must win over both the section's url and the default, which makes it a way to
// switch the registry off.
TEST_F(RegistryCredentials, EmptyHostOptionMeansNoRegistry) {
    environment.set_option(host_variable, "");
    auto section = harbor("registry.from.config", "user");
    EXPECT_FALSE(resolve(&section));
}

// Spaces count as a chosen host and are trimmed only afterwards, so the usable url in the section
// is not tried.
TEST_F(RegistryCredentials, BlankHostFromTheEnvironmentDoesNotFallThrough) {
    environment.set_variable(host_variable, "   ");
    auto section = harbor("registry.from.config", "user");
    EXPECT_FALSE(resolve(&section));
}

// Sources are added from the lowest to the highest, and each new one must win over those already
// set.
TEST_F(RegistryCredentials, HostIsTrimmedOfUnicodeWhiteSpaceWhateverItsSource) {
    auto section = harbor(" \tfrom.config\n", "user");
    EXPECT_EQ(resolve(&section)->host, "from.config");

    // The literal is split after the first escape because a hexadecimal escape takes in every hex
    // digit that follows, and the `f` of `from` is one.
    defaults.host =
        "\xC2\xA0"
        "from.default"
        "\xE3\x80\x80";  // no-break and ideographic space
    EXPECT_EQ(resolve(nullptr)->host, "from.default");

    environment.set_variable(host_variable, "\tfrom.environment ");
    EXPECT_EQ(resolve(&section)->host, "from.environment");

    environment.set_option(host_variable, "  from.option\t");
    EXPECT_EQ(resolve(&section)->host, "from.option");
}

// Contrast with an empty option: an empty url in the section means that it was not given.
TEST_F(RegistryCredentials, EmptySectionUrlFallsThroughToTheBuiltInHost) {
    auto section = harbor("", "user");
    EXPECT_EQ(resolve(&section)->host, "registry.example.test");
}

// User name and password are resolved apart, so an anonymous user name does not clear the
// password.
TEST_F(RegistryCredentials, EmptySectionUserNameMeansAnonymous) {
    auto section = harbor("registry.from.config", "");
    auto credentials = resolve(&section);
    EXPECT_EQ(credentials->username, "");
    // The password still falls through to the built-in one.
    EXPECT_EQ(credentials->password.expose(), "built-in-secret");
}

// A variable that is set but empty is a value, not a gap, and hides the configured name.
TEST_F(RegistryCredentials, EmptyEnvironmentUserNameWinsOverTheSection) {
    environment.set_variable(username_variable, "");
    auto section = harbor("registry.from.config", "configured-user");
    EXPECT_EQ(resolve(&section)->username, "");
}

TEST_F(RegistryCredentials, EmptyPasswordOptionWinsOverTheEnvironment) {
    environment.set_variable(password_variable, "from-environment");
    environment.set_option(password_variable, "");
    EXPECT_EQ(resolve(nullptr)->password.expose(), "");
}

// Climbs the whole chain for the password: default, section, variable, option. The section takes
// part only when its password is non-empty.
TEST_F(RegistryCredentials, PasswordChain) {
    auto with_password = harbor("h", "u", "from-config");
    auto without_password = harbor("h", "u", "");
    EXPECT_EQ(resolve(&with_password)->password.expose(), "from-config");
    EXPECT_EQ(resolve(&without_password)->password.expose(), "built-in-secret");
    environment.set_variable(password_variable, "from-environment");
    EXPECT_EQ(resolve(&with_password)->password.expose(), "from-environment");
    environment.set_option(password_variable, "from-option");
    EXPECT_EQ(resolve(&with_password)->password.expose(), "from-option");
}

// Only the host is trimmed; spaces in the other two may be significant and must arrive unchanged.
TEST_F(RegistryCredentials, UserNameAndPasswordAreNotTrimmed) {
    environment.set_option(username_variable, "  spaced user ");
    environment.set_variable(password_variable, " p ");
    auto credentials = resolve(nullptr);
    EXPECT_EQ(credentials->username, "  spaced user ");
    EXPECT_EQ(credentials->password.expose(), " p ");
}

// With no other source, empty defaults still give credentials, because only an empty host means
// that there is no registry.
TEST_F(RegistryCredentials, EmptyDefaultsMeanAnonymousAccess) {
    defaults.username.clear();
    defaults.password = base::SecretText();
    auto credentials = resolve(nullptr);
    EXPECT_EQ(credentials->username, "");
    EXPECT_TRUE(credentials->password.empty());
}

// The byte FF never occurs in UTF-8, and C3 opens a two-byte sequence that is not completed here.
// Both variables are skipped, and the search continues with the section instead of failing.
TEST_F(RegistryCredentials, EnvironmentValueThatIsNotUtf8CountsAsUnset) {
    environment.set_variable(username_variable, "bad\xFF");
    environment.set_variable(host_variable, "\xC3");
    auto section = harbor("registry.from.config", "configured-user");
    auto credentials = resolve(&section);
    EXPECT_EQ(credentials->host, "registry.from.config");
    EXPECT_EQ(credentials->username, "configured-user");
}

// Adds one source at a time to the bare lookup. Here an empty configuration value does win over
// the default; leaving out empty ones is up to the caller.
TEST(ResolveHarborValue, FirstSourceWins) {
    const char* variable = "INSTALLER_TEST_HARBOR_VALUE";
    base::Environment environment;
    EXPECT_EQ(resolve_harbor_value(environment, variable, std::nullopt, std::nullopt), std::nullopt);
    EXPECT_EQ(resolve_harbor_value(environment, variable, std::nullopt, "default"), "default");
    EXPECT_EQ(resolve_harbor_value(environment, variable, "", "default"), "");
    environment.set_variable(variable, "");
    EXPECT_EQ(resolve_harbor_value(environment, variable, "config", "default"), "");
    environment.set_option(variable, "option");
    EXPECT_EQ(resolve_harbor_value(environment, variable, "config", "default"), "option");
}

// The expected values are taken from the build's defaults rather than written out, so the test
// holds for builds configured differently.
TEST(RegistryCredentialsBuiltIn, NoOptionOrVariableGivesTheBuildDefaults) {
    const HarborDefaults& built_in = builtin_harbor_defaults();
    auto credentials = resolve_harbor_credentials(std::optional<HarborConfig>{}, base::Environment{});
    // A build may set an empty default host, and then no registry is the right result.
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
