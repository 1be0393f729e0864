#pragma once
// What the providers and the module selection read of a run, at the moment
// they are asked: its configuration, its run data and the environment it
// reads. The run context hands this view out (Context::run_inputs), so the
// catalog needs nothing of the context itself.

#include "commons/base/environment.h"
#include "commons/config/config.h"
#include "commons/engine/store/meta.h"

namespace installer_commons::engine::catalog {

// Borrowed from whoever made it, for the length of one call.
struct RunInputs {
    const config::Config& config;
    const store::State& state;
    const base::Environment& environment;
};

}  // namespace installer_commons::engine::catalog
