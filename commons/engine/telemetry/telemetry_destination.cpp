#include "commons/engine/telemetry/datalake_sink.h"

// Set by the build from DATALAKE_ENDPOINT, which its configure step checks.
#ifndef INSTALLER_DATALAKE_ENDPOINT
#error "the build sets INSTALLER_DATALAKE_ENDPOINT"
#endif

namespace installer_commons::engine::telemetry {

TelemetryDestination built_in_telemetry_destination() { return {.endpoint = INSTALLER_DATALAKE_ENDPOINT}; }

}  // namespace installer_commons::engine::telemetry
