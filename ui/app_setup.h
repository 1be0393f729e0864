#pragma once
// The setup hook the shell calls once on the main thread, after the window
// "main" exists and before any command is served.

#include <memory>
#include <string>

#include "commons/base/error.h"
#include "commons/config/registry_credentials.h"
#include "commons/engine/installer_builder.h"
#include "commons/engine/shared_installer.h"
#include "ui/shell/app_handle.h"

namespace installer_ui_lib {

// Managed: whether the update check may contact the update location.
struct UpdateCheckSettings {
    bool ignore_update = false;
};

// Managed: the one installer of the process behind its lock. Commands that
// run after the window closed keep it alive through their own reference.
struct ManagedInstaller {
    std::shared_ptr<installer_commons::engine::SharedInstaller> installer;
};

// The once-written cells the command line fills.
struct CommandLineCells {
    installer_commons::config::OverrideCell& bundle;
    installer_commons::config::OverrideCell& harbor_host;
    installer_commons::config::OverrideCell& harbor_username;
    installer_commons::config::OverrideCell& harbor_password;
};

// The process-wide cells read by the catalog loading and the registry
// credentials.
CommandLineCells process_command_line_cells();

// Writes the text values of bundle, harbor-host, harbor-username and
// harbor-password into their cells (an empty text included; a cell written
// before keeps its value) and answers the update-check setting. A value of
// another kind is ignored, and a command line that did not parse counts as
// none, without a word.
UpdateCheckSettings apply_command_line(const shell::CommandLineMatches& command_line, const CommandLineCells& cells);

// What the start-up dialog tells the operator when the installer cannot be
// built: the failure, then what to repair.
std::string init_failure_text(const installer_commons::engine::InitFailure& failure, std::string_view state_dir);

// Takes the command line into the override cells and the update-check
// setting, builds the installer and manages both. When the installer cannot
// be built, the failure is logged and the error's text is what the start-up
// dialog shows; the caller ends the program with exit code 1.
installer_commons::base::Status app_setup(shell::AppHandle& app);

}  // namespace installer_ui_lib
