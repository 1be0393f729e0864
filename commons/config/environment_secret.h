#pragma once
// Passwords that are never keys of the configuration document are taken from
// the program's environment record once the document has been read.

#include "commons/base/environment.h"
#include "commons/base/secret_text.h"

namespace installer_commons::config {

struct Config;

inline constexpr const char* harbor_password_variable = "INSTALLER_HARBOR_PASSWORD";
inline constexpr const char* virtuozzo_password_variable = "VIRTUOZZO_PASSWORD";

// The variable's value when it is set and valid UTF-8, else the empty text.
// Never fails.
base::SecretText secret_from_environment(const base::Environment& environment, const char* name);

// Gives a configuration just read the passwords its records hold but its
// document never does: the registry's and the cloud's, each only when the
// document has the record.
void take_environment_passwords(Config& config, const base::Environment& environment);

}  // namespace installer_commons::config
