/*
 * Fills the passwords of a configuration from environment variables, touching only the sections
 * that are present.
 */
#include "commons/config/environment_secret.h"

#include <variant>

#include "commons/base/utf8.h"
#include "commons/config/config.h"

namespace installer_commons::config {

base::SecretText secret_from_environment(const base::Environment& environment, const char* name) {
    auto value = environment.variable(name);
    // An unset variable and one that is not valid UTF-8 give the same default secret, so callers
    // cannot tell them apart.
    if (!value || !base::is_valid_utf8(*value)) return base::SecretText();
    return base::SecretText(*value);
}

void take_environment_passwords(Config& config, const base::Environment& environment) {
    // Assigns unconditionally: a password already in the section is replaced even when the
    // variable is unset.
    if (config.settings.harbor)
        config.settings.harbor->password = secret_from_environment(environment, harbor_password_variable);
    if (config.infrastructure)
        if (auto* full = std::get_if<FullInstall>(&*config.infrastructure))
            full->provider_credentials.virtuozzo.password =
                secret_from_environment(environment, virtuozzo_password_variable);
}

}  // namespace installer_commons::config
