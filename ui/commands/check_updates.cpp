/*
 * Answers whether a newer installer is available: null when there is nothing to report, otherwise
 * the update found as JSON, and a rejection when the check fails.
 */
#include <stdexcept>

#include "commons/engine/updates/update_check.h"
#include "ui/app_setup.h"
#include "ui/commands/commands.h"

namespace installer_ui_lib::commands {

namespace updates = installer_commons::engine::updates;

void check_updates(shell::CommandCall& call) {
    const auto* settings = call.app->state<UpdateCheckSettings>();
    if (!settings) throw std::logic_error("state() called before manage() for UpdateCheckSettings");
    // Only a test build manages a source of its own (its stand-in store).
    const auto* source = call.app->state<updates::UpdateSource>();
    auto answer = updates::check_updates(settings->ignore_update, source ? *source : updates::built_in_update_source(),
                                         call.stop);
    // The result has two layers: an error in the outer one rejects, an empty inner one resolves to
    // null.
    if (!answer) return call.reply.reject_text(answer.error());
    if (!*answer) return call.reply.resolve(nullptr);
    // With the replace handler, invalid UTF-8 becomes U+FFFD; dump's default would throw.
    call.reply.resolve_json_text(
        updates::to_json(**answer).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace installer_ui_lib::commands
