#pragma once
// The one object an installation needs: the run context, the executor tree,
// the state store and the telemetry collector. Its run loop takes the
// top-level executors in tree order and, for each one the configuration
// selects, skips it (completed earlier with the same inputs), refuses to go on
// (completed earlier with other inputs), omits it (nothing to do) or runs it;
// the run state is saved after every completed step, so an interrupted or
// failed run resumes without redoing finished work.

#include <expected>
#include <memory>
#include <stop_token>
#include <vector>

#include "commons/base/clock.h"
#include "commons/engine/core/context.h"
#include "commons/engine/core/error.h"
#include "commons/engine/core/executor.h"
#include "commons/engine/store/state_store.h"
#include "commons/engine/telemetry/telemetry_collector.h"

namespace installer_commons::engine {

using RunResult = std::expected<void, InstallerError>;

class Installer {
public:
    // The context is given the same telemetry collector the installer holds.
    // `clock` measures how long each executor takes.
    Installer(Context context, std::vector<std::unique_ptr<Executor>> executors,
              std::shared_ptr<store::StateStore> store, std::shared_ptr<telemetry::TelemetryCollector> telemetry,
              base::Clock& clock = base::real_clock());

    Context& context() { return context_; }
    const Context& context() const { return context_; }
    const std::vector<std::unique_ptr<Executor>>& executors() const { return executors_; }
    const std::shared_ptr<store::StateStore>& store() const { return store_; }
    const std::shared_ptr<telemetry::TelemetryCollector>& telemetry() const { return telemetry_; }

    // Persists the context; a failure is logged and becomes a StateStore error.
    RunResult save_state();

    // One installation over the context as it stands. The caller holds the
    // installer exclusively for the whole run. `stop` is handed to the
    // executors; the loop itself never cancels a started executor.
    RunResult run(std::stop_token stop = {});

private:
    Context context_;
    std::vector<std::unique_ptr<Executor>> executors_;
    std::shared_ptr<store::StateStore> store_;
    std::shared_ptr<telemetry::TelemetryCollector> telemetry_;
    base::Clock* clock_;
};

}  // namespace installer_commons::engine
