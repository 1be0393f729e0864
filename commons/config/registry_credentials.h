#pragma once
// The container registry's host, user name and password, each picked from its
// own chain of sources: the command-line option, the environment, the
// settings' harbor section, the build's default.

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "commons/base/secret_text.h"
#include "commons/config/settings.h"

namespace installer_commons::config {

struct HarborCredentials {
    std::string host;           // trimmed, never empty
    std::string username;       // empty: anonymous access
    base::SecretText password;  // empty: anonymous access
};

// A process-wide text written at most once (by the setup step, from the
// command line, before any reader runs) and only read afterwards. Reading
// takes no lock. Held as a SecretText because one of them is a password.
class OverrideCell {
public:
    // Stores the text when the cell is unwritten; a written cell keeps its
    // first value. Answers whether this call wrote it.
    bool set(std::string_view text);
    // The stored text, the empty text included; nothing when never written.
    std::optional<std::string_view> get() const;

private:
    std::once_flag once_;
    std::atomic<bool> written_{false};
    base::SecretText value_;
};

// Written from the options harbor-host, harbor-username and harbor-password.
extern OverrideCell HARBOR_HOST_OVERRIDE;
extern OverrideCell HARBOR_USERNAME_OVERRIDE;
extern OverrideCell HARBOR_PASSWORD_OVERRIDE;

// The setup step's write of an option given with a value (empty included).
inline void set_cli_override(OverrideCell& cell, std::string_view text) { cell.set(text); }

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

// First match wins: the written cell (even empty), the environment variable
// when set and valid UTF-8 (even empty), the configuration value, the default.
// The environment is read anew on every call.
std::optional<std::string> resolve_harbor_value(const OverrideCell& cell, const char* environment_variable,
                                                std::optional<std::string_view> configuration_value,
                                                std::optional<std::string_view> default_value);

// Nothing means no registry is configured: that happens only when the chosen
// host is empty after trimming. The section's url counts only when non-empty,
// its username whenever the section is present (an empty one means
// anonymous), its password only when non-empty.
std::optional<HarborCredentials> resolve_harbor_credentials(const HarborConfig* harbor);
std::optional<HarborCredentials> resolve_harbor_credentials(const std::optional<HarborConfig>& harbor);

// The same over given cells and defaults, for callers that hold their own.
struct HarborOverrideCells {
    const OverrideCell& host;
    const OverrideCell& username;
    const OverrideCell& password;
};
std::optional<HarborCredentials> resolve_harbor_credentials(const HarborConfig* harbor,
                                                            const HarborOverrideCells& cells,
                                                            const HarborDefaults& defaults);

}  // namespace installer_commons::config
