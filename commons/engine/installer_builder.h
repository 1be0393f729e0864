#pragma once
// The one place that creates executors: start-up recovers the configuration
// of an earlier run (or takes the default one) and builds the installer from
// it, with the state store, the telemetry collector, the stored run state and
// the fixed tree of executors every installation runs: vm, k8s, kubeconfig,
// bundle. The configuration only decides which of them run.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commons/base/error.h"
#include "commons/config/config.h"
#include "commons/engine/bundle/bundle_executor.h"
#include "commons/engine/installer.h"
#include "commons/remote/wsl/wsl_runner.h"

namespace installer_commons::engine {

// Seams of the tree's executors; the real programs when left empty.
struct ExecutorTreeOptions {
    // Where ansible-playbook runs.
    std::optional<remote::wsl::WslRunner> playbook_runner;
    // The Bundle run; the module deployer over the real helm when empty.
    bundle::BundleExecutor::Run bundle_run;
};

// The four top-level executors in run order, the catalog being the last.
std::vector<std::unique_ptr<Executor>> make_default_executors(catalog::Bundle catalog,
                                                              ExecutorTreeOptions options = {});

class InstallerBuilder {
public:
    std::optional<config::Config> config;
    std::optional<std::string> state_dir;
    std::shared_ptr<store::StateStore> store;
    std::shared_ptr<telemetry::TelemetryCollector> telemetry;
    ExecutorTreeOptions executor_options;
    // The context's environment: the program's record, or a test's.
    base::Environment environment;

    // Consumes the builder. Fails with the store's error when the stored run
    // cannot be read, without a configuration given or stored, or when the
    // catalog cannot be loaded.
    base::Result<Installer> build() &&;
};

// Why start-up could not build the installer; either must be repaired before
// anything runs, and nothing in the state directory was changed.
struct InitFailure {
    enum class Cause {
        stored_run,  // meta.yaml or config.yaml cannot be read
        catalog,     // the catalog cannot be read or parsed
    };
    Cause cause;
    base::Error error;
};

// Start-up: the stored configuration, or the default one when none can be
// read, built into the installer over the given environment. The caller
// decides how a failure ends the program.
std::expected<Installer, InitFailure> init_installer(const base::Environment& environment);

}  // namespace installer_commons::engine
