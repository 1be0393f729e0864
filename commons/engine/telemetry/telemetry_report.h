#pragma once
// The telemetry command's work, engine side: the installation facts written
// into the installer's collector and the event copied, all while the caller
// holds the installer, so an event never shows half of a run; and the sink
// the operator's choice calls for.

#include <memory>

#include "commons/config/config.h"
#include "commons/engine/telemetry/datalake_sink.h"
#include "commons/engine/telemetry/installation_facts.h"
#include "commons/engine/telemetry/telemetry_collector.h"

namespace installer_commons::engine::telemetry {

// The installer's collector: the caller holds the installer until the event
// has been copied and lets it go before anything is delivered.
TelemetryEvent take_telemetry_event(TelemetryCollector& collector, const config::Config& config,
                                    const CatalogLoader& load_catalog);

// The data lake when the operator agreed to telemetry, else a sink that
// sends nothing.
std::unique_ptr<TelemetrySink> make_telemetry_sink(bool telemetry_enabled, const TelemetryDestination& destination);

}  // namespace installer_commons::engine::telemetry
