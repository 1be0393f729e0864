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
#include "commons/config/config.h"
#include "commons/engine/bundle/deployment_cache.h"
#include "commons/engine/helm/deployed_charts.h"
#include "commons/engine/progress.h"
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
namespace installer_commons::engine::catalog {
class ValueProvider;
class SecretProvider;
}  // namespace installer_commons::engine::catalog
namespace installer_commons::engine::kubeconfig {
class ClusterConnectionSlot;
}

namespace installer_commons::engine {

// Provider id to provider, ordered by id. The context is the providers' only
// owner; they are held through shared_ptr only so that the context need not
// know their types.
using ValueProviders = std::map<std::string, std::shared_ptr<catalog::ValueProvider>>;
using SecretProviders = std::map<std::string, std::shared_ptr<catalog::SecretProvider>>;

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
    // discarding progress sink, a new telemetry collector, an empty cache,
    // and the real process runner and clock. Cannot fail.
    Context(config::Config config, std::string_view state_dir, base::Environment environment = {});
    ~Context();
    Context(Context&&) noexcept;
    Context& operator=(Context&&) noexcept;

    // A new run's configuration: a new SSH client built from it and a new,
    // empty agent slot (dropping the old ones, and with them any SSH agent
    // the previous run left), no cluster connection yet, then the
    // configuration. Run data, fingerprints, providers and cache carry over.
    void use_config(config::Config config);

    // Takes over a persisted run: its run data and step fingerprints replace
    // the context's.
    void restore(const store::Meta& stored);

    // What the state store persists of the context.
    store::RunView run_view() const { return {config, state, completed_steps_hashes}; }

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
    std::unique_ptr<kubeconfig::ClusterConnectionSlot> cluster_connection;
    config::Config config;
    std::filesystem::path state_dir;
    // The run data; the same record the state store persists.
    store::State state;
    // Executor id to the fingerprint it had when it completed, in this run or
    // an earlier one of the same state directory.
    store::StepHashes completed_steps_hashes;
    std::shared_ptr<bundle::DeploymentCache> cache;
    // Shared with whoever installed it; callable from any thread.
    std::shared_ptr<ProgressSink> progress;
    ValueProviders value_providers;
    SecretProviders secret_providers;
    // Absent until the chart forecast finds deployed releases.
    std::optional<helm::DeployedCharts> deployed_charts;
    // The same collector the installer holds.
    std::shared_ptr<telemetry::TelemetryCollector> telemetry;
    // The environment variables and command-line options the run reads, as
    // given at construction (the cluster connection slot was handed a copy
    // then).
    base::Environment environment;
};

}  // namespace installer_commons::engine
