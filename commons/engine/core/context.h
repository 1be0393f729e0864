#pragma once
// The one record an executor sees: the run's configuration, the seams through
// which it reaches machines, local programs and time, the state directory,
// the run data that executors read and extend, the fingerprints of steps that
// completed earlier, where progress goes, and the slots the module deployment
// and the chart forecast fill while a run goes on. The installer owns exactly
// one, for the life of the program.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commons/base/environment.h"
#include "commons/base/error.h"
#include "commons/config/config.h"
#include "commons/engine/catalog/provider_maps.h"
#include "commons/engine/catalog/run_inputs.h"
#include "commons/engine/core/progress.h"
#include "commons/engine/helm/deployed_charts.h"
#include "commons/engine/store/meta.h"
#include "commons/engine/store/state_store.h"

namespace installer_commons::base {
class Clock;
class ProcessRunner;
}  // namespace installer_commons::base
namespace installer_commons::remote::ssh {
class SshManager;
class RemoteCommandRunner;
}  // namespace installer_commons::remote::ssh
namespace installer_commons::remote::wsl {
class WslAgentSlot;
}
namespace installer_commons::engine::telemetry {
class TelemetryCollector;
}
namespace installer_commons::engine::cluster {
class ClusterConnection;
class ClusterConnectionSlot;
}  // namespace installer_commons::engine::cluster

namespace installer_commons::engine {

// The SSH client for the configuration's identity: connect limit 10 seconds,
// inactivity limit 30 seconds, no key loaded yet. Host keys are trusted on
// first use and verified ever after against the known-hosts file of the state
// directory.
std::unique_ptr<remote::ssh::SshManager> make_ssh_manager(const config::Config& config,
                                                          const std::filesystem::path& state_dir);

class Context {
public:
    // A fresh context over `environment` (the program's record, or a test's;
    // none by default): `state_dir` expanded ("~") and made absolute (left as
    // expanded when it cannot be), a new run state, no step fingerprints, the
    // discarding progress sink, a new telemetry collector, and the real
    // process runner and clock. Cannot fail.
    Context(config::Config config, std::string_view state_dir, base::Environment environment = {});
    ~Context();
    Context(Context&&) noexcept;
    Context& operator=(Context&&) noexcept;

    // A new run's configuration: a new SSH client built from it and a new,
    // empty agent slot (dropping the old ones, and with them any SSH agent
    // the previous run left), no cluster connection yet, then the
    // configuration. Run data, fingerprints and providers carry over.
    void use_config(config::Config config);

    // Takes over a persisted run: its run data and step fingerprints replace
    // the context's.
    void restore(const store::Meta& stored);

    // What the state store persists of the context.
    store::RunView run_view() const { return {config, state, completed_steps_hashes}; }
    // What the catalog's providers and module selection read of the run.
    catalog::RunInputs run_inputs() const { return {config, state, environment}; }

    // Runs commands on the run's machines as the configuration's identity:
    // the SSH client make_ssh_manager builds, unless a test put a fake here.
    // Replaced per run.
    std::unique_ptr<remote::ssh::RemoteCommandRunner> ssh;
    // Where helm and kubectl run, and what executors wait on between
    // attempts. Never null and not owned: whoever puts another here keeps it
    // alive for as long as the context uses it.
    base::ProcessRunner* process_runner;
    base::Clock* clock;
    // The run's SSH agent inside WSL, started by the first step that needs
    // it; releasing the slot stops the agent. Replaced per run.
    std::unique_ptr<remote::wsl::WslAgentSlot> wsl_agent;
    // The run's connection to its cluster (API client, kubeconfig for helm
    // and kubectl), made by the first step that needs it and shared by the
    // rest. Emptied per run.
    std::unique_ptr<cluster::ClusterConnectionSlot> cluster_connection;
    config::Config config;
    std::filesystem::path state_dir;
    // The run data; the same record the state store persists.
    store::State state;
    // Executor id to the fingerprint it had when it completed, in this run or
    // an earlier one of the same state directory.
    store::StepHashes completed_steps_hashes;
    // Shared with whoever installed it; callable from any thread.
    std::shared_ptr<ProgressSink> progress;
    catalog::ValueProviders value_providers;
    catalog::SecretProviders secret_providers;
    // The CEL work of the run's module deployment: its providers' values
    // and its time budget. Made anew by each run of the "Bundle" step.
    std::shared_ptr<catalog::InstallEvaluations> install_evaluations;
    // Absent until the chart forecast finds deployed releases.
    std::optional<helm::DeployedCharts> deployed_charts;
    // The same collector the installer holds.
    std::shared_ptr<telemetry::TelemetryCollector> telemetry;
    // The environment variables and command-line options the run reads, as
    // given at construction (the cluster connection slot was handed a copy
    // then).
    base::Environment environment;
};

// The connection to the run's cluster, for the steps that work on it. The
// kubeconfig step records the cluster before any of them runs, so a missing
// one is a fault of the sequence, not of the operator's input: asserted, and
// "Kubernetes cluster not found in context" where assertions are compiled out.
base::Result<std::shared_ptr<const cluster::ClusterConnection>> run_cluster_connection(const Context& context);

}  // namespace installer_commons::engine
