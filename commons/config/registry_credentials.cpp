/*
 * Works out which registry to use and with what credentials. Host, user name and password are
 * resolved separately, so they may come from different sources, for instance a host from the
 * settings and a password from the environment. The host goes first, and if it is blank the other
 * two are not looked up. What counts as given differs per value and is decided before the shared
 * lookup is called.
 */
#include "commons/config/registry_credentials.h"

#include "commons/base/utf8.h"
#include "commons/config/unicode_text.h"

// Set by the build (commons/config/CMakeLists.txt); these fall-backs match
// the build's own defaults.
#ifndef INSTALLER_HARBOR_DEFAULT_HOST
#define INSTALLER_HARBOR_DEFAULT_HOST "registry.invalid"
#endif
#ifndef INSTALLER_HARBOR_DEFAULT_USERNAME
#define INSTALLER_HARBOR_DEFAULT_USERNAME ""
#endif
#ifndef INSTALLER_HARBOR_DEFAULT_PASSWORD
#define INSTALLER_HARBOR_DEFAULT_PASSWORD ""
#endif

namespace installer_commons::config {

// Built on the first call and kept until the program ends, so callers may hold the reference.
const HarborDefaults& builtin_harbor_defaults() {
    static const HarborDefaults defaults{
        .host = INSTALLER_HARBOR_DEFAULT_HOST,
        .username = INSTALLER_HARBOR_DEFAULT_USERNAME,
        .password = base::SecretText(INSTALLER_HARBOR_DEFAULT_PASSWORD),
    };
    return defaults;
}

// Returns a copy, so the result does not depend on the lifetime of the views passed in.
std::optional<std::string> resolve_harbor_value(const base::Environment& environment, const char* variable,
                                                std::optional<std::string_view> configuration_value,
                                                std::optional<std::string_view> default_value) {
    // An option that is set ends the search whatever it holds; the UTF-8 test below applies to the
    // environment variable only.
    if (auto option = environment.option(variable)) return std::string(*option);
    // An environment value that is not valid UTF-8 counts as unset.
    if (auto value = environment.variable(variable); value && base::is_valid_utf8(*value)) return std::string(*value);
    if (configuration_value) return std::string(*configuration_value);
    if (default_value) return std::string(*default_value);
    return std::nullopt;
}

std::optional<HarborCredentials> resolve_harbor_credentials(const HarborConfig* harbor,
                                                            const base::Environment& environment,
                                                            const HarborDefaults& defaults) {
    std::optional<std::string_view> url;
    // An empty url is left out here because the lookup would accept an empty configuration value
    // as the answer and never reach the default.
    if (harbor && !harbor->url.empty()) url = harbor->url;
    auto host = resolve_harbor_value(environment, harbor_host_variable, url, defaults.host);
    // Trimmed after the source is chosen: a blank host from a higher source
    // means no registry, it does not fall through to a lower one.
    std::string_view trimmed = host ? trim_white_space(*host) : std::string_view{};
    // A host of three spaces ends here, even when a lower source has a usable one.
    if (trimmed.empty()) return std::nullopt;

    std::optional<std::string_view> username;
    // Unlike the url, an empty user name is passed on, so it hides the default one.
    if (harbor) username = harbor->username;
    auto user = resolve_harbor_value(environment, harbor_username_variable, username, defaults.username);

    std::optional<std::string_view> configured_password;
    if (harbor && !harbor->password.empty()) configured_password = harbor->password.expose();
    auto password =
        resolve_harbor_value(environment, harbor_password_variable, configured_password, defaults.password.expose());

    // The trimmed host is a view into `host`, which must stay alive and unchanged until it is
    // copied here.
    return HarborCredentials{
        .host = std::string(trimmed),
        .username = user.value_or(std::string()),
        .password = password ? base::SecretText::take(std::move(*password)) : base::SecretText(),
    };
}

std::optional<HarborCredentials> resolve_harbor_credentials(const std::optional<HarborConfig>& harbor,
                                                            const base::Environment& environment) {
    // A null pointer stands for a missing section, and the lookup then skips the configuration
    // step for all three values.
    return resolve_harbor_credentials(harbor ? &*harbor : nullptr, environment, builtin_harbor_defaults());
}

}  // namespace installer_commons::config
