/*
 * Builds the context and carries it from one run to the next. Construction and use_config both
 * derive the SSH client from the configuration and take a new agent slot before the configuration
 * itself is moved into place. run_cluster_connection joins the cluster recorded in the run data
 * with the context's connection slot, so steps go through the same slot.
 */
#include "commons/engine/core/context.h"

#include "commons/base/assert.h"
#include "commons/base/clock.h"
#include "commons/base/process.h"
#include "commons/engine/cluster/cluster_connection.h"
#include "commons/engine/store/state_dir.h"
#include "commons/engine/telemetry/telemetry_collector.h"
#include "commons/remote/ssh/ssh_manager.h"
#include "commons/remote/ssh_identity_from_config.h"
#include "commons/remote/wsl/wsl_ssh_agent.h"

namespace installer_commons::engine {

std::unique_ptr<remote::ssh::SshManager> make_ssh_manager(const config::Config& config,
                                                          const std::filesystem::path& state_dir) {
    using namespace remote::ssh;
    return std::make_unique<SshManager>(
        remote::ssh_identity_from_config(config.settings.ssh), HostKeyPolicy::in_state_dir(state_dir),
        SshLimits{.connect_timeout = std::chrono::seconds(10), .inactivity_timeout = std::chrono::seconds(30)});
}

// Members are initialised in the order the header declares them, so state_dir is computed from
// environment_in before environment moves it away. In the body, the SSH client has to be built
// before config_in is moved from.
Context::Context(config::Config config_in, std::string_view state_dir_in, base::Environment environment_in)
    : process_runner(&base::real_process_runner()),
      clock(&base::real_clock()),
      state_dir(store::absolutize_path(state_dir_in, environment_in)),
      progress(std::make_shared<NoopProgressSink>()),
      telemetry(std::make_shared<telemetry::TelemetryCollector>()),
      environment(std::move(environment_in)) {
    ssh = make_ssh_manager(config_in, state_dir);
    wsl_agent = std::make_unique<remote::wsl::WslAgentSlot>();
    cluster_connection = std::make_unique<cluster::ClusterConnectionSlot>(environment);
    config = std::move(config_in);
}

// Defined here because the header only forward-declares the types behind the unique_ptr members,
// and destroying them needs the complete types.
Context::~Context() = default;
Context::Context(Context&&) noexcept = default;
Context& Context::operator=(Context&&) noexcept = default;

void Context::use_config(config::Config new_config) {
    ssh = make_ssh_manager(new_config, state_dir);
    wsl_agent = std::make_unique<remote::wsl::WslAgentSlot>();
    // The slot object stays and is only emptied, so it must exist: a moved-from context no longer
    // has one.
    cluster_connection->reset();
    config = std::move(new_config);
}

// Copies from the record; the configuration, the SSH client and any cluster connection stay as
// they are.
void Context::restore(const store::Meta& stored) {
    state = stored.data;
    completed_steps_hashes = stored.completed_steps_hashes;
}

base::Result<std::shared_ptr<const cluster::ClusterConnection>> run_cluster_connection(const Context& context) {
    const auto& cluster = context.state.kubernetes_cluster;
    INSTALLER_ASSERT(cluster,
                     "Kubernetes cluster not found in context: the kubeconfig step records it before the steps that "
                     "work on the cluster run");
    INSTALLER_ASSERT(context.cluster_connection, "every context holds a cluster connection slot");
    if (!cluster || !context.cluster_connection) return base::fail("Kubernetes cluster not found in context");
    return context.cluster_connection->for_cluster(*cluster);
}

}  // namespace installer_commons::engine
