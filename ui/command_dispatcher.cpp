#include "ui/command_dispatcher.h"

namespace installer_ui_lib {

// The command table arrives with the commands themselves; until then every
// name is unknown and the shell rejects it with "Command {} not found".
bool command_dispatcher(shell::CommandCall&) { return false; }

}  // namespace installer_ui_lib
