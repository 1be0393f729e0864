#include "commons/engine/commands/config_export.h"
#include "ui/command_args.h"
#include "ui/command_tasks.h"
#include "ui/commands/commands.h"
#include "ui/shell/app_handle.h"

namespace installer_ui_lib::commands {
namespace {

namespace engine = installer_commons::engine;

// What the dialog's answer leads to. It arrives on the window's thread, so
// the file is written on a worker.
void on_export_path(shell::CommandCall call, std::string yaml, shell::SaveFileAnswer answer) {
    using Outcome = shell::SaveFileAnswer::Outcome;
    switch (answer.outcome) {
        case Outcome::cancelled: return call.reply.resolve(nullptr);
        case Outcome::not_a_file_path: return call.reply.reject_text("Invalid file path");
        case Outcome::no_answer: return call.reply.reject_text("Failed to get file path: channel closed");
        case Outcome::chosen: break;
    }
    start_task(std::move(call), [path = std::move(answer.path), yaml = std::move(yaml)](shell::CommandCall& task) {
        auto written = engine::commands::write_config_export(path, yaml);
        if (!written) return task.reply.reject_text(written.error());
        task.reply.resolve(nullptr);
    });
}

}  // namespace

// Converts first, so a value that cannot be written shows no dialog; no
// worker waits while the operator chooses.
void download_config(shell::CommandCall& call) {
    auto config = command_arg_json(call, "config");
    if (!config) return reject_argument(call, config.error());
    auto yaml = engine::commands::config_export_yaml(*config);
    if (!yaml) return call.reply.reject_text(yaml.error());

    shell::SaveFileRequest request{
        std::string(engine::commands::config_export_title), std::string(engine::commands::config_export_file_name), {}};
    shell::Dialogs& dialogs = call.app->dialogs();
    auto on_answer = [call = std::move(call), yaml = std::move(*yaml)](shell::SaveFileAnswer answer) mutable {
        on_export_path(std::move(call), std::move(yaml), std::move(answer));
    };
    dialogs.save_file(request, shell::SaveFileReply(std::move(on_answer)));
}

}  // namespace installer_ui_lib::commands
