#pragma once
// Checks of the SSH identity before it is used: each key path must name an
// existing file (after "~" expansion) and the user must not be empty. Only the
// file system is asked; a key file is never opened or parsed here.
// SshConfig::validate (declared with the record in settings.h) is defined
// beside these.

#include <string_view>
#include <vector>

#include "commons/config/config_error.h"
#include "commons/config/settings.h"
#include "commons/config/validation.h"

namespace installer_commons::config {

// Nothing for an empty path or one naming an ordinary file (links followed);
// else "path_does_not_exist" under "path" with "Key file not found: " and the
// expanded path as message and the path as written as "value". Any failure to
// ask the file system counts as not found.
ValidationResult validate_key_path(std::string_view path);

// The executors' view of SshConfig::validate's report, in the order user,
// public key, private key: MissedSshConfig, PathDoesNotExist,
// SshPrivateKeyNotFound with the private-key path as written in the settings.
// Never empty: a report naming none of the three gives MissedSshConfig.
std::vector<ConfigError> ssh_config_errors(const FieldErrors& errors, const SshConfig& ssh);

}  // namespace installer_commons::config
