#pragma once
// Where a telemetry event goes: nowhere (the operator did not agree to
// telemetry) or to the data lake. A sink never fails towards its caller;
// every problem of a delivery ends in a log record.

#include <optional>
#include <string_view>

#include "commons/engine/telemetry/telemetry_collector.h"

namespace installer_commons::engine::telemetry {

// The outcome of the installation an event reports.
enum class InstallerState { complete, failed, canceled };

// "complete", "failed", "canceled".
std::string_view to_string(InstallerState state);
std::optional<InstallerState> installer_state_named(std::string_view name);

class TelemetrySink {
public:
    virtual ~TelemetrySink() = default;
    // Delivers the event, or drops it, and returns when done; waits at most
    // the sink's own time limit.
    virtual void send(InstallerState state, TelemetryEvent event) = 0;
};

// Used when the operator has not agreed to telemetry: nothing leaves the
// machine.
class NoopSink final : public TelemetrySink {
public:
    void send(InstallerState, TelemetryEvent) override {}
};

}  // namespace installer_commons::engine::telemetry
