#pragma once
// Run-state persistence as the engine sees it: the run loop saves and marks
// the outcome, start-up loads and asks for the deployment id, the front end
// and the chart forecast ask whether a run state exists. Operations block the
// calling thread (callers run them on a worker thread) and complete with
// their result or an error carrying its causes.

#include <optional>
#include <string>

#include "commons/base/error.h"
#include "commons/config/config.h"
#include "commons/engine/store/meta.h"

namespace installer_commons::engine::store {

// What a save reads of the run context: its configuration, run data and step
// fingerprints. The store copies them into its own snapshot and changes
// nothing.
struct RunView {
    const config::Config& config;
    const State& state;
    const StepHashes& completed_steps_hashes;
};

class StateStore {
public:
    virtual ~StateStore() = default;

    // The store's debug form, for logs.
    virtual std::string debug() const = 0;

    // Persists the configuration and then the run data with status
    // in_progress.
    virtual base::Status save(const RunView& run) = 0;
    // The persisted run state, its configuration in `saved_config` when one
    // reads; none when nothing is persisted.
    virtual base::Result<std::optional<Meta>> load() = 0;
    // Whether a run state is persisted.
    virtual base::Result<bool> exists() = 0;
    // Forgets the run state, with the files it alone refers to (the kept
    // kubeconfig of temporary-file mode); the configuration and deployment
    // id stay.
    virtual base::Status clear() = 0;
    // Record the run's outcome, only when a run state is persisted already.
    virtual base::Status mark_completed(const RunView& run) = 0;
    virtual base::Status mark_failed(const RunView& run) = 0;
    // The identifier of this deployment, made once and then kept.
    virtual base::Result<std::string> deployment_id() = 0;
};

}  // namespace installer_commons::engine::store
