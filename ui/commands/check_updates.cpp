#include "ui/commands/commands.h"

namespace installer_ui_lib::commands {

// Its work arrives in a change of its own; until then the call is refused.
void check_updates(shell::CommandCall& call) { reject_not_available(call); }

}  // namespace installer_ui_lib::commands
