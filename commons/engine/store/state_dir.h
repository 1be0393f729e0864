#pragma once
// Where the installer keeps what must outlive the process (run state,
// configuration, deployment id).

#include <filesystem>
#include <string>
#include <string_view>

#include "commons/base/environment.h"
#include "commons/base/error.h"

namespace installer_commons::engine::store {

// The state directory: INSTALLER_STATE_DIR when set (an empty value gives the
// empty path), else the home folder joined with ".vantor-installer", else
// ".vantor-installer" alone; then `absolutize_path`. Neither creates nor
// checks the directory, never fails. Read from the given environment.
std::string default_state_dir(const base::Environment& environment);

// Expands a leading "~" (alone, or followed by a slash or a backslash) to the home folder and
// makes the result absolute against the current directory, resolving "." and
// "..". The empty text stays empty; a "~" followed by a user name stays as it
// is. Never fails: a path that cannot be resolved is returned expanded only.
std::string absolutize_path(std::string_view path, const base::Environment& environment);

// Creates the directory with every missing parent. Each folder created here is
// owner-only (0700), since the configuration written into it holds secrets;
// a folder that exists already keeps its mode (the variable may name the home
// folder or /tmp). The empty path needs nothing. The error is "Failed to
// create state directory '{}'" over the operating-system cause.
base::Status create_state_dir(const std::filesystem::path& dir);

// A path for messages: bytes that are not UTF-8 become U+FFFD. File
// operations always use the path's own bytes.
std::string display_path(const std::filesystem::path& path);

}  // namespace installer_commons::engine::store
