#include "ui/commands/commands.h"

namespace installer_ui_lib::commands {

// Its work arrives in a change of its own; until then the call is refused.
void validate_smtp_client_values(shell::CommandCall& call) { reject_not_available(call); }

}  // namespace installer_ui_lib::commands
