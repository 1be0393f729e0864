#pragma once
// The start-up proof that the state directory exists (or can be made) and
// takes new files, before any window exists.

#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "commons/base/environment.h"
#include "commons/base/error.h"

namespace installer_ui_lib {

struct StartupError {
    std::error_code kind;  // the file-system failure's kind, or not_a_directory
    std::string message;   // the display text
    friend bool operator==(const StartupError&, const StartupError&) = default;
};

std::string to_string(const StartupError& error);

// Resolves the state directory (`default_state_dir` over the program's
// record), then `check_state_dir_at`.
std::expected<void, StartupError> check_state_dir(const installer_commons::base::Environment& environment);

// Creates the directory with its parents (each new folder owner-only) when
// nothing is at the path, and proves it writable with a probe file
// ".write-probe" plus six random letters or digits, written and removed
// again. `next_suffix` draws the six characters (tests hand in their own).
// Messages show the path with bytes that are not UTF-8 replaced.
std::expected<void, StartupError> check_state_dir_at(const std::string& path,
                                                     const std::function<std::string()>& next_suffix);

// Six random characters from A–Z, a–z and 0–9.
std::string random_probe_suffix();

// "State directory '{}' is not writable: {}", with the short description of
// the cause's kind ("permission denied"), not the system's full message.
StartupError state_dir_not_writable_error(const std::string& path, std::error_code cause);

// The short description of an error's kind, as "permission denied".
std::string error_kind_text(std::error_code error);

// The title of every dialog that tells why the program cannot start.
inline constexpr std::string_view start_error_title = "Cannot start Vantorel Installer";

// The dialog that tells the operator why the program cannot start; returns
// when it is dismissed.
void show_start_error_dialog(const StartupError& error);

}  // namespace installer_ui_lib
