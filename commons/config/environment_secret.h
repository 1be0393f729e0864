#pragma once
// Passwords that are never keys of the configuration document are taken from
// the start-up environment record each time the record holding them is read.

#include "commons/base/secret_text.h"

namespace installer_commons::config {

// The variable's value when it is set and valid UTF-8, else the empty text.
// Never fails.
base::SecretText secret_from_environment(const char* name);

}  // namespace installer_commons::config
