#include "commons/config/environment_secret.h"

#include "commons/base/environment.h"
#include "commons/base/utf8.h"

namespace installer_commons::config {

base::SecretText secret_from_environment(const char* name) {
    const auto environment_record = base::startup_environment();
    const base::Environment& environment = *environment_record;
    auto value = environment.variable(name);
    if (!value || !base::is_valid_utf8(*value)) return base::SecretText();
    return base::SecretText(*value);
}

}  // namespace installer_commons::config
