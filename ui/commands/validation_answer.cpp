/*
 * Settles the call with one reply, reading the answer's error only when the check failed.
 */
#include "ui/commands/validation_answer.h"

namespace installer_ui_lib::commands {

void answer_validation(shell::CommandCall& call, const installer_commons::engine::commands::ValidationAnswer& answer) {
    if (answer) call.reply.resolve(nullptr);
    else call.reply.reject(answer.error());
}

}  // namespace installer_ui_lib::commands
