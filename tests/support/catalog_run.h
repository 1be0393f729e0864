#pragma once
// A run as the catalog's providers and module selection read it, owned by
// the test: a configuration, run data and an environment of its own (empty
// unless the test fills it), handed over wherever the catalog asks for one.

#include "commons/base/environment.h"
#include "commons/config/config.h"
#include "commons/engine/catalog/run_inputs.h"
#include "commons/engine/store/meta.h"

namespace installer_tests {

struct CatalogRun {
    explicit CatalogRun(installer_commons::config::Config config_in = {}) : config(std::move(config_in)) {}

    operator installer_commons::engine::catalog::RunInputs() const { return {config, state, environment}; }

    installer_commons::config::Config config;
    installer_commons::engine::store::State state;
    installer_commons::base::Environment environment;
};

}  // namespace installer_tests
