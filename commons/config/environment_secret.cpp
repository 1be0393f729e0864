#include "commons/config/environment_secret.h"

#include "commons/base/environment.h"
#include "commons/base/utf8.h"

namespace installer_commons::config {

base::SecretText secret_from_environment(const char* name) {
    const base::Environment environment = base::startup_environment();
    auto value = environment.variable(name);
    if (!value || !base::is_valid_utf8(*value)) return base::SecretText();
    return base::SecretText(*value);
}

}  // namespace installer_commons::config
