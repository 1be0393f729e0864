#pragma once
// One installation task behind one interface, so that the run loop, the
// install command and the sequences can select, announce, skip, run and
// record any task without knowing what it does. Executors are built once with
// the installer and keep no state between runs: what a task finds out goes
// into the run data of the context.

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "commons/base/error.h"
#include "commons/config/config_error.h"
#include "commons/engine/core/fingerprint.h"
#include "commons/engine/core/progress.h"
#include "commons/engine/core/tool_requirement.h"

namespace installer_commons::engine {
class Context;
}

namespace installer_commons::engine {

// Operations in the order every implementation declares them. Every
// operation may be called from any worker thread; the run holds the
// installer's lock, so no two runs use an executor at once.
class Executor {
public:
    virtual ~Executor() = default;

    // Display title, constant: log lines, whole-executor events, telemetry
    // records and the error kind of a failure are made from it.
    virtual std::string_view name() const = 0;
    // Step identifier, constant: "vm", "k8s", "kubeconfig", "bundle" at the
    // top level (the run loop maps them to install steps and keys stored
    // fingerprints by them); inside a sequence the title.
    virtual std::string id() const = 0;
    // False: nothing to do in this run, the task is omitted. Changes nothing.
    virtual bool is_applicable(const Context& context) const = 0;
    // Runs the task on the calling worker thread; may extend the run data in
    // the context. Blocking work inside observes `stop` and its own time
    // limits.
    virtual base::Status execute(Context& context, std::stop_token stop) const = 0;
    // External programs the task needs; reported, never acted on.
    virtual std::vector<ToolRequirement> required_tools() const = 0;
    // Expected duration of the whole task in seconds.
    virtual std::uint64_t estimated_duration(const Context& context) const = 0;
    // The steps announced for this executor, in display order.
    virtual std::vector<StepInfo> steps(const Context& context) const = 0;
    // True: the task emits started, completed and failed events for its own
    // steps, and the run loop emits none of these for it.
    virtual bool reports_own_progress() const = 0;
    // Absent: nothing to report. A check that runs long (the catalog's maps,
    // evaluated apart) ends on `stop`, the install's, and says so.
    virtual std::optional<std::vector<config::ConfigError>> validate(const Context& context,
                                                                     std::stop_token stop) const = 0;
    // fingerprint_hex of the task's inputs; depends on configuration values
    // only, never on run data, the clock or chance.
    virtual std::string fingerprint(const Context& context) const = 0;
};

}  // namespace installer_commons::engine
