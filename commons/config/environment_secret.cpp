#include "commons/config/environment_secret.h"

#include <cstdlib>

#include "commons/base/utf8.h"

namespace installer_commons::config {

base::SecretText secret_from_environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !base::is_valid_utf8(value)) return base::SecretText();
    return base::SecretText(value);
}

}  // namespace installer_commons::config
