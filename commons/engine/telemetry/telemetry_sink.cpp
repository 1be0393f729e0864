/*
 * Turns installer states into their names and back; the way back compares with to_string, so both
 * directions share one spelling.
 */
#include "commons/engine/telemetry/telemetry_sink.h"

namespace installer_commons::engine::telemetry {

std::string_view to_string(InstallerState state) {
    switch (state) {
        case InstallerState::complete: return "complete";
        case InstallerState::failed: return "failed";
        case InstallerState::canceled: return "canceled";
    }
    // Reached only by a value outside the three enumerators, since each case returns.
    return "";
}

std::optional<InstallerState> installer_state_named(std::string_view name) {
    for (auto state : {InstallerState::complete, InstallerState::failed, InstallerState::canceled})
        if (to_string(state) == name) return state;
    // The match is exact, so "Complete" or an empty name gives nothing.
    return std::nullopt;
}

}  // namespace installer_commons::engine::telemetry
