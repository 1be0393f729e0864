#pragma once
// The installer's application context: identity, the window "main", the
// command-line option table, the window icon and the embedded front end.

#include "ui/shell/context.h"

namespace installer_ui_lib {

// Assembles constant data only: reads no file and cannot fail except by
// running out of memory.
shell::AppContext build_app_context();

// The command-line options: bundle (-b), harbor-host, harbor-username,
// harbor-password and the flag ignore-update.
shell::OptionTable option_table();

}  // namespace installer_ui_lib
