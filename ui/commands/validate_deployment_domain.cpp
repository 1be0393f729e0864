/*
 * Answers whether the call's "domain" string passes validate_domain; a missing or non-string
 * argument is rejected with its own error first, so the rules run only on real text.
 */
#include "commons/config/domain_validation.h"
#include "ui/command_args.h"
#include "ui/commands/commands.h"
#include "ui/commands/validation_answer.h"

namespace installer_ui_lib::commands {

void validate_deployment_domain(shell::CommandCall& call) {
    auto domain = command_arg_string(call, "domain");
    if (!domain) return reject_argument(call, domain.error());
    answer_validation(call, installer_commons::engine::commands::validation_result_json(
                                installer_commons::config::validate_domain(*domain)));
}

}  // namespace installer_ui_lib::commands
