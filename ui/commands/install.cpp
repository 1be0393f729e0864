/*
 * Runs an installation from the configuration the page sends and answers null when it succeeds.
 * The request moves into the closure that runs with the installer lock held. There it first yields
 * the secrets to hide, and both the events sent during the run and the final error text pass
 * through that redaction.
 */
#include <memory>

#include "commons/base/clock.h"
#include "commons/engine/bundle/helm_chart_source.h"
#include "commons/engine/commands/secret_redaction.h"
#include "commons/engine/install_command.h"
#include "ui/app_event_emitter.h"
#include "ui/command_args.h"
#include "ui/command_tasks.h"
#include "ui/commands/commands.h"

namespace installer_ui_lib::commands {
namespace engine = installer_commons::engine;

// The configuration is read before the lock is asked for, so a document that
// does not read is answered at once and never waits behind a run.
void install(shell::CommandCall& call) {
    auto argument = command_arg_json(call, "config");
    if (!argument) return reject_argument(call, argument.error());
    auto request = engine::read_install_request(*argument, program_environment(*call.app));
    if (!request) return call.reply.reject_text(request.error());

    // The call moves away here, so from now on only `locked` can answer the page.
    with_installer_lock(std::move(call), [request = std::move(*request)](engine::SharedInstaller::Access installer,
                                                                         shell::CommandCall& locked) mutable {
        // Must come before run_install, which takes the request and its configuration away.
        auto secrets = engine::commands::configuration_secrets(request.config, installer->context().environment);
        auto events = std::make_shared<engine::commands::SecretRedactingEmitter>(
            std::make_shared<AppEventEmitter>(*locked.app), secrets);
        engine::bundle::HelmChartSource charts;
        auto shared = managed_installer(*locked.app);
        engine::InstallServices services{*shared, events, charts, installer_commons::base::real_clock()};
        auto done = engine::run_install(std::move(request), *installer, services);
        if (done) locked.reply.resolve(nullptr);
        else locked.reply.reject_text(engine::commands::redact(std::move(done.error()), secrets));
    });
}

}  // namespace installer_ui_lib::commands
