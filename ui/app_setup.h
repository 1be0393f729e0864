#pragma once
// The setup hook the shell calls once on the main thread, after the window
// "main" exists and before any command is served.

#include "commons/base/error.h"
#include "ui/shell/app_handle.h"

namespace installer_ui_lib {

// Takes the command line into the override cells and the update-check
// setting, and initialises the installer. An error stops the program.
installer_commons::base::Status app_setup(shell::AppHandle& app);

}  // namespace installer_ui_lib
