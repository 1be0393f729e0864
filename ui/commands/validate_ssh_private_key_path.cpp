/*
 * Runs validate_key_path on the call's "path" string and replies with the result, after turning
 * away an argument that is absent or not a string with an argument error.
 */
#include "commons/config/ssh_key_validation.h"
#include "ui/command_args.h"
#include "ui/commands/commands.h"
#include "ui/commands/validation_answer.h"

namespace installer_ui_lib::commands {

void validate_ssh_private_key_path(shell::CommandCall& call) {
    auto path = command_arg_string(call, "path");
    if (!path) return reject_argument(call, path.error());
    answer_validation(call, installer_commons::engine::commands::validation_result_json(
                                installer_commons::config::validate_key_path(*path)));
}

}  // namespace installer_ui_lib::commands
