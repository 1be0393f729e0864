#pragma once
// What the wizard asks before the operator chooses anything: whether this
// computer ran an installation before, and which modules that run installed.
// Both read what the installer owns, so the caller holds its lock.

#include <string>
#include <vector>

#include "commons/engine/store/state_store.h"

namespace installer_commons::engine::commands {

// False only when the installer's state store answers that a run is stored;
// a store that cannot tell counts as a first installation.
bool first_time_installation(store::StateStore& store);

// The ids of the modules the installer's run state records as installed,
// each in its 36-character lower-case form, in the set's order.
std::vector<std::string> installed_module_ids(const store::State& state);

}  // namespace installer_commons::engine::commands
