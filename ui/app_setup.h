#pragma once
// The setup hook the shell calls once on the main thread, after the window
// "main" exists and before any command is served.

#include <memory>
#include <optional>
#include <string>

#include "commons/base/environment.h"
#include "commons/base/error.h"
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

// Writes the text values of bundle, harbor-host, harbor-username and
// harbor-password into the environment record as the options of the
// variables they stand above (an empty text included; an option written
// before keeps its value) and answers the update-check setting. A value of
// another kind is ignored, and a command line that did not parse counts as
// none, without a word.
UpdateCheckSettings apply_command_line(const shell::CommandLineMatches& command_line,
                                       installer_commons::base::Environment& environment);

// What the start-up dialog tells the operator when the installer cannot be
// built: the failure, then what to repair, naming the catalog file the
// failure is about when it is one (the operator may not know which file
// INSTALLER_BUNDLE names).
std::string init_failure_text(const installer_commons::engine::InitFailure& failure, std::string_view state_dir,
                              const std::optional<std::string>& catalog_file);

// Takes the command line into the program's environment record and the
// update-check setting, builds the installer over that record and manages
// all three (program_environment of command_tasks.h gives the record back).
// When the installer cannot be built, the failure is logged and the error's
// text is what the start-up dialog shows; the caller ends the program with
// exit code 1.
installer_commons::base::Status app_setup(shell::AppHandle& app, installer_commons::base::Environment& environment);

}  // namespace installer_ui_lib
