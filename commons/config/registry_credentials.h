#pragma once
// The container registry's host, user name and password, each picked from its
// own chain of sources: the command-line option, the environment, the
// settings' harbor section, the build's default.

#include <optional>
#include <string>
#include <string_view>

#include "commons/base/environment.h"
#include "commons/base/secret_text.h"
#include "commons/config/settings.h"

namespace installer_commons::config {

struct HarborCredentials {
    std::string host;           // trimmed, never empty
    std::string username;       // empty: anonymous access
    base::SecretText password;  // empty: anonymous access
};

// The environment variables of the three values; the command-line options
// harbor-host, harbor-username and harbor-password are stored in the start-up
// record under the same names.
inline constexpr const char* harbor_host_variable = "INSTALLER_HARBOR_HOST";
inline constexpr const char* harbor_username_variable = "INSTALLER_HARBOR_USERNAME";
inline constexpr const char* harbor_password_variable = "INSTALLER_HARBOR_PASSWORD";

// The build's defaults (CMake cache variables INSTALLER_HARBOR_DEFAULT_HOST,
// INSTALLER_HARBOR_DEFAULT_USERNAME, INSTALLER_HARBOR_DEFAULT_PASSWORD). The
// source holds no credential: user name and password are empty, meaning
// anonymous access, unless the build sets them.
struct HarborDefaults {
    std::string host;
    std::string username;
    base::SecretText password;
};
const HarborDefaults& builtin_harbor_defaults();

// First match wins: the command-line option (even empty), the environment
// variable when set and valid UTF-8 (even empty), the configuration value, the
// default.
std::optional<std::string> resolve_harbor_value(const base::Environment& environment, const char* variable,
                                                std::optional<std::string_view> configuration_value,
                                                std::optional<std::string_view> default_value);

// Nothing means no registry is configured: that happens only when the chosen
// host is empty after trimming. The section's url counts only when non-empty,
// its username whenever the section is present (an empty one means
// anonymous), its password only when non-empty.
// Options and variables come from the given environment (a run's context
// carries one).
std::optional<HarborCredentials> resolve_harbor_credentials(const std::optional<HarborConfig>& harbor,
                                                            const base::Environment& environment);

// The same over given defaults, for callers that hold their own.
std::optional<HarborCredentials> resolve_harbor_credentials(const HarborConfig* harbor,
                                                            const base::Environment& environment,
                                                            const HarborDefaults& defaults);

}  // namespace installer_commons::config
