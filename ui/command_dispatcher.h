#pragma once
// The application's commands, as the page invokes them by name.

#include "ui/shell/command.h"

namespace installer_ui_lib {

// Answers whether the name is one of the application's commands; a handled
// call is answered through its reply, now or later from a task.
bool command_dispatcher(shell::CommandCall& call);

}  // namespace installer_ui_lib
