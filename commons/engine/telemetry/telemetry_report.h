#pragma once
// The telemetry command's work, engine side: the installation facts written
// into the installer's collector and the event copied, all while the caller
// holds the installer, so an event never shows half of a run; and the sink
// the operator's choice calls for.

#include <memory>

#include "commons/config/config.h"
#include "commons/engine/shared_installer.h"
#include "commons/engine/telemetry/datalake_sink.h"
#include "commons/engine/telemetry/installation_facts.h"

namespace installer_commons::engine::telemetry {

// Takes the installer's access by value: it is released when the event has
// been copied, before anything is delivered.
TelemetryEvent take_telemetry_event(SharedInstaller::Access installer, const config::Config& config,
                                    const CatalogLoader& load_catalog);

// The data lake when the operator agreed to telemetry, else a sink that
// sends nothing.
std::unique_ptr<TelemetrySink> make_telemetry_sink(bool telemetry_enabled, const TelemetryDestination& destination);

}  // namespace installer_commons::engine::telemetry
