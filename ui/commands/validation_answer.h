#pragma once
// The one answer of the validation commands: null when the check found
// nothing, else a rejection with the report object.

#include "commons/engine/commands/validation_report.h"
#include "ui/shell/command.h"

namespace installer_ui_lib::commands {

void answer_validation(shell::CommandCall& call, const installer_commons::engine::commands::ValidationAnswer& answer);

}  // namespace installer_ui_lib::commands
