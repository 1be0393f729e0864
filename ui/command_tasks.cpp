/*
 * Moves command work off the calling thread and turns whatever it throws into a rejection. Both
 * asynchronous routes end in run_answering_failures: start_task reaches it straight from the
 * shared pool, with_installer_lock after the lock is granted. The call is moved into the queued
 * lambda, so it outlives the caller's frame. The two lookups read state managed on the app handle
 * and differ on absence: one throws, the other falls back to an empty record.
 */
#include "ui/command_tasks.h"

#include <fmt/core.h>

#include <stdexcept>

#include "commons/base/concurrency.h"
#include "commons/base/debug_format.h"
#include "commons/base/log.h"
#include "ui/app_setup.h"

namespace installer_ui_lib {
namespace base = installer_commons::base;
namespace engine = installer_commons::engine;
namespace log = installer_commons::base::log;
namespace {

constexpr std::string_view commands_log_target = "installer_ui_lib::commands";

}  // namespace

std::shared_ptr<engine::SharedInstaller> managed_installer(const shell::AppHandle& app) {
    const auto* managed = app.state<ManagedInstaller>();
    // A missing record and a record with an empty pointer count as the same fault.
    if (!managed || !managed->installer) throw std::logic_error("state() called before manage() for SharedInstaller");
    return managed->installer;
}

const installer_commons::base::Environment& program_environment(const shell::AppHandle& app) {
    // Static, because the returned reference must stay valid after this function ends.
    static const installer_commons::base::Environment none;
    const auto* managed = app.state<installer_commons::base::Environment>();
    return managed ? *managed : none;
}

void run_answering_failures(shell::CommandCall& call, CommandWork& work) {
    try {
        work(call);
        return;
    } catch (const std::exception& error) {
        log::error(commands_log_target, "Command {} failed: {}", base::sanitize_for_message(call.name),
                   base::sanitize_for_message(error.what()));
        // Work can throw after it has answered. A second answer would break the one-answer rule,
        // so such an exception is logged and goes no further.
        if (!call.reply.answered()) call.reply.reject_text(error.what());
    } catch (...) {
        log::error(commands_log_target, "Command {} failed with an unknown error",
                   base::sanitize_for_message(call.name));
        if (!call.reply.answered()) call.reply.reject_text(fmt::format("Command {} failed", call.name));
    }
}

void start_task(shell::CommandCall call, CommandWork work) {
    base::ThreadPool::shared().submit(
        [call = std::move(call), work = std::move(work)]() mutable { run_answering_failures(call, work); });
}

void with_installer_lock(shell::CommandCall call, LockedCommandWork work) {
    std::shared_ptr<engine::SharedInstaller> installer;
    try {
        installer = managed_installer(*call.app);
    } catch (const std::exception& error) {
        // No task exists yet, so a missing installer is rejected here, on the caller's thread.
        call.reply.reject_text(error.what());
        return;
    }
    // The task keeps the installer alive for as long as it waits or works.
    auto& line = *installer;
    // The reference is bound beforehand because the capture below moves the pointer out of
    // installer.
    line.lock_async(base::ThreadPool::shared(),
                    [installer = std::move(installer), call = std::move(call),
                     work = std::move(work)](engine::SharedInstaller::Access access) mutable {
                        // Adapts the work to CommandWork so that both routes share one failure
                        // path. Moving access hands the lock to the work, so the adapter is good
                        // for a single call.
                        CommandWork locked = [&access, &work](shell::CommandCall& locked_call) {
                            work(std::move(access), locked_call);
                        };
                        run_answering_failures(call, locked);
                    });
}

}  // namespace installer_ui_lib
