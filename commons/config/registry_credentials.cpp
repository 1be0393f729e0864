#include "commons/config/registry_credentials.h"

#include <cstdlib>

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

OverrideCell HARBOR_HOST_OVERRIDE;
OverrideCell HARBOR_USERNAME_OVERRIDE;
OverrideCell HARBOR_PASSWORD_OVERRIDE;

bool OverrideCell::set(std::string_view text) {
    bool wrote = false;
    std::call_once(once_, [&] {
        value_ = base::SecretText(text);
        written_.store(true, std::memory_order_release);
        wrote = true;
    });
    return wrote;
}

std::optional<std::string_view> OverrideCell::get() const {
    if (!written_.load(std::memory_order_acquire)) return std::nullopt;
    return value_.expose();
}

const HarborDefaults& builtin_harbor_defaults() {
    static const HarborDefaults defaults{
        .host = INSTALLER_HARBOR_DEFAULT_HOST,
        .username = INSTALLER_HARBOR_DEFAULT_USERNAME,
        .password = base::SecretText(INSTALLER_HARBOR_DEFAULT_PASSWORD),
    };
    return defaults;
}

std::optional<std::string> resolve_harbor_value(const OverrideCell& cell, const char* environment_variable,
                                                std::optional<std::string_view> configuration_value,
                                                std::optional<std::string_view> default_value) {
    if (auto written = cell.get()) return std::string(*written);
    // An environment value that is not valid UTF-8 counts as unset.
    if (const char* value = std::getenv(environment_variable); value && base::is_valid_utf8(value))
        return std::string(value);
    if (configuration_value) return std::string(*configuration_value);
    if (default_value) return std::string(*default_value);
    return std::nullopt;
}

std::optional<HarborCredentials> resolve_harbor_credentials(const HarborConfig* harbor,
                                                            const HarborOverrideCells& cells,
                                                            const HarborDefaults& defaults) {
    std::optional<std::string_view> url;
    if (harbor && !harbor->url.empty()) url = harbor->url;
    auto host = resolve_harbor_value(cells.host, "INSTALLER_HARBOR_HOST", url, defaults.host);
    // Trimmed after the source is chosen: a blank host from a higher source
    // means no registry, it does not fall through to a lower one.
    std::string_view trimmed = host ? trim_white_space(*host) : std::string_view{};
    if (trimmed.empty()) return std::nullopt;

    std::optional<std::string_view> username;
    if (harbor) username = harbor->username;
    auto user = resolve_harbor_value(cells.username, "INSTALLER_HARBOR_USERNAME", username, defaults.username);

    std::optional<std::string_view> configured_password;
    if (harbor && !harbor->password.empty()) configured_password = harbor->password.expose();
    auto password = resolve_harbor_value(cells.password, "INSTALLER_HARBOR_PASSWORD", configured_password,
                                         defaults.password.expose());

    return HarborCredentials{
        .host = std::string(trimmed),
        .username = user.value_or(std::string()),
        .password = password ? base::SecretText::take(std::move(*password)) : base::SecretText(),
    };
}

std::optional<HarborCredentials> resolve_harbor_credentials(const HarborConfig* harbor) {
    return resolve_harbor_credentials(
        harbor, HarborOverrideCells{HARBOR_HOST_OVERRIDE, HARBOR_USERNAME_OVERRIDE, HARBOR_PASSWORD_OVERRIDE},
        builtin_harbor_defaults());
}

std::optional<HarborCredentials> resolve_harbor_credentials(const std::optional<HarborConfig>& harbor) {
    return resolve_harbor_credentials(harbor ? &*harbor : nullptr);
}

}  // namespace installer_commons::config
