#include "commons/engine/commands/validation_commands.h"
#include "ui/command_args.h"
#include "ui/commands/commands.h"
#include "ui/commands/validation_answer.h"

namespace installer_ui_lib::commands {

// The settings are read first, so a call without them is refused even when
// the page says they are mock data.
void validate_smtp_client_values(shell::CommandCall& call) {
    auto smtp_client = command_arg_json(call, "smtpClient");
    if (!smtp_client) return reject_argument(call, smtp_client.error());
    auto mock = command_optional_arg_bool(call, "autoFilledWithMockData");
    if (!mock) return reject_argument(call, mock.error());
    if (mock->value_or(false)) return call.reply.resolve(nullptr);
    answer_validation(call, installer_commons::engine::commands::validate_smtp_client_values(*smtp_client));
}

}  // namespace installer_ui_lib::commands
