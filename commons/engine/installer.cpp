/*
 * Walks a list of executors in order and keeps the progress sink, the telemetry collector and the
 * state store in step with each outcome. The completed-step map in the context ties runs together:
 * a finished executor's fingerprint is entered under its id and saved at once, and a later run
 * compares against it before doing anything else with that executor. The run stops at the first
 * executor or save that fails, and its error is returned as an InstallerError. When the loop
 * reaches its end the map is emptied and the run is marked completed.
 */
#include "commons/engine/installer.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <string>

#include "commons/base/assert.h"
#include "commons/base/log.h"
#include "commons/config/install_step.h"

namespace installer_commons::engine {
namespace {

constexpr std::string_view log_target = "installer_commons::installer::installer";

using telemetry::StepOutcome;
using telemetry::StepRecord;

// An executor runs only when its id names an install step the configuration
// selects.
bool selected(const config::InstallSteps& steps, std::string_view id) {
    // An id that names no install step yields no value and counts as not selected, so the run loop
    // passes over it without an event or a telemetry record.
    auto step = config::install_step_from_name(id);
    return step && steps.contains(*step);
}

// The check for a backward clock also keeps a negative count from wrapping into a huge unsigned
// number. Fractions are cut off, so 1,999 microseconds are reported as 1 ms.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point end) {
    // A clock that went backwards counts as no time.
    if (end <= start) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count());
}

// Inserting an id that is already in the set returns false, which ends the scan at the first
// duplicate. An empty list passes.
bool distinct_ids(const std::vector<std::unique_ptr<Executor>>& executors) {
    std::set<std::string> ids;
    return std::ranges::all_of(executors, [&](const auto& executor) { return ids.insert(executor->id()).second; });
}

}  // namespace

// The clock is kept as a pointer and not owned, so it must outlive the installer.
Installer::Installer(Context context, std::vector<std::unique_ptr<Executor>> executors,
                     std::shared_ptr<store::StateStore> store, std::shared_ptr<telemetry::TelemetryCollector> telemetry,
                     base::Clock& clock)
    : context_(std::move(context)),
      executors_(std::move(executors)),
      store_(std::move(store)),
      telemetry_(std::move(telemetry)),
      clock_(&clock) {
    // The members are tested because the parameters have already been moved from by the time the
    // body runs.
    INSTALLER_ASSERT(store_ && telemetry_, "an installer is built with its state store and telemetry collector");
    // A resumed run finds an executor's earlier completion by its id.
    INSTALLER_ASSERT(distinct_ids(executors_), "the top-level executors have distinct ids");
    // Replaces whatever collector the context carried, so that executors and the run loop record
    // into the same one.
    context_.telemetry = telemetry_;
}

RunResult Installer::save_state() {
    if (auto saved = store_->save(context_.run_view()); !saved) {
        // Logged before the error is moved into the returned value, after which its text could no
        // longer be relied on.
        base::log::error(log_target,
                         "Failed to save installer state to the store: {}. The installation state was not persisted "
                         "successfully and may be incomplete or stale. Manual intervention is required before "
                         "retrying: inspect or repair the state directory, or remove it to start fresh.",
                         saved.error().short_text());
        return std::unexpected(InstallerError(InstallerErrorKind::state_store, std::move(saved.error())));
    }
    return {};
}

RunResult Installer::run(std::stop_token stop) {
    // A context starts with a discarding sink; callers replace it, never clear it.
    INSTALLER_ASSERT(context_.progress, "the run reports through the context's progress sink");
    // Saving before the first executor means a store that cannot be written ends the run before
    // any installation work starts.
    if (auto saved = save_state(); !saved) return saved;

    // A copy, so the selection stays fixed for the whole loop even if the context's configuration
    // changes while an executor runs.
    const config::InstallSteps install_steps = context_.config.install_steps;

    for (const auto& executor : executors_) {
        const std::string id = executor->id();
        if (!selected(install_steps, id)) continue;
        const std::string name(executor->name());
        const bool own_progress = executor->reports_own_progress();

        const std::string fingerprint = executor->fingerprint(context_);
        // This lookup comes before the applicability check, so a step completed with other inputs
        // is refused even if it would now have nothing to do.
        if (auto stored = context_.completed_steps_hashes.find(id); stored != context_.completed_steps_hashes.end()) {
            if (stored->second == fingerprint) {
                base::log::info(log_target, "Executor: {} already completed with matching config, skipping", name);
                // Sends a completed event per step the executor lists, whether or not it reports
                // its own progress, because execute is not called here to send them.
                for (const auto& step : executor->steps(context_))
                    emit_progress(*context_.progress, step.id, step.title, ProgressStatus::completed);
                telemetry_->record_step(
                    StepRecord{.duration_ms = std::nullopt, .id = id, .name = name, .outcome = StepOutcome::skipped});
                continue;
            }
            // The finished work was done for other inputs; redoing it over
            // what exists now could damage it, so the operator decides.
            base::Error changed("Executor '" + name +
                                "' already completed in a previous run but the configuration has changed. Completed "
                                "steps cannot be re-run automatically. Please use old values or remove the state "
                                "directory for fresh installation.");
            // The error is reported before it is moved into the InstallerError below. Execute has
            // not been called, so the telemetry failure carries no duration.
            emit_failure(*context_.progress, id, name, changed);
            auto error = InstallerError::from_executor(name, std::move(changed));
            telemetry_->record_failure(id, name, category(error.kind()), std::nullopt);
            return std::unexpected(std::move(error));
        }

        // An omitted executor leaves no entry in the completed-step map, so the next run asks
        // again whether it applies.
        if (!executor->is_applicable(context_)) {
            base::log::info(log_target, "Executor: {} omitted", name);
            telemetry_->record_step(
                StepRecord{.duration_ms = std::nullopt, .id = id, .name = name, .outcome = StepOutcome::skipped});
            continue;
        }

        // Taken before execute, which is handed the context: the stored value must describe the
        // inputs the work started from, or a resumed run could see a false mismatch.
        std::string stored_fingerprint = executor->fingerprint(context_);
        base::log::info(log_target, "Executor: {} started", name);
        // An executor that reports its own progress sends its own events, so the loop stays silent
        // here and after execute to avoid doubling them.
        if (!own_progress) emit_progress(*context_.progress, id, name, ProgressStatus::started);

        const auto start = clock_->steady_now();
        auto done = executor->execute(context_, stop);
        const auto duration = elapsed_ms(start, clock_->steady_now());

        if (done) {
            if (!own_progress) emit_progress(*context_.progress, id, name, ProgressStatus::completed);
            telemetry_->record_step(
                StepRecord{.duration_ms = duration, .id = id, .name = name, .outcome = StepOutcome::completed});
            // Entered only after success and saved straight away. If the process dies before the
            // save, the stored state lacks this step and the next run executes it again.
            context_.completed_steps_hashes.insert_or_assign(id, std::move(stored_fingerprint));
            if (auto saved = save_state(); !saved) return saved;
            continue;
        }

        base::Error failure = std::move(done.error());
        base::log::error(log_target, "Executor '{}' failed: {}", name, failure.chained_text());
        if (!own_progress) emit_failure(*context_.progress, id, name, failure);
        auto error = InstallerError::from_executor(name, std::move(failure));
        telemetry_->record_failure(id, name, category(error.kind()), duration);
        // A store failure here is just a warning, so the caller still receives the executor's
        // error, which is what ended the run.
        if (auto marked = store_->mark_failed(context_.run_view()); !marked)
            base::log::warn(log_target, "Failed to record failure status in store: {}", marked.error().short_text());
        return std::unexpected(std::move(error));
    }

    // Cleared before the view is taken for the store, so a completed run carries no finished steps
    // forward. With three entries in the map, the view is built from none, and calling run again
    // finds nothing to skip.
    context_.completed_steps_hashes = {};
    if (auto marked = store_->mark_completed(context_.run_view()); !marked) {
        // Unlike a failed mark after an executor error, this one fails the run, even though the
        // installation work itself is done.
        base::log::error(log_target, "Failed to record completed status in store, requires manual intervention: {}",
                         marked.error().short_text());
        return std::unexpected(InstallerError(InstallerErrorKind::state_store, std::move(marked.error())));
    }
    return {};
}

}  // namespace installer_commons::engine
