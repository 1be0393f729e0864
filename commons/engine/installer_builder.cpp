/*
 * Assembles an Installer from optional parts, filling in a default for those not supplied, and
 * picks up the stored run if there is one. The build resolves the environment and state directory
 * first, then the store and collector, then the stored run, the configuration and finally the
 * bundle catalog, since later parts need earlier ones. The init function reads the stored
 * configuration beforehand, so that a build can go ahead even when nothing has been saved yet.
 */
#include "commons/engine/installer_builder.h"

#include <utility>

#include <fmt/format.h>

#include "commons/base/log.h"
#include "commons/engine/bundle/bundle_run.h"
#include "commons/engine/catalog/bundle_catalog_loading.h"
#include "commons/engine/kubeconfig/kubeconfig_setup.h"
#include "commons/engine/kubernetes_provisioning/kubernetes_provisioning.h"
#include "commons/engine/store/file_store.h"
#include "commons/engine/store/state_dir.h"
#include "commons/engine/vm_provisioning/vm_sequence.h"

namespace installer_commons::engine {
namespace {

constexpr const char* builder_log_target = "installer_commons::installer::builder";

}  // namespace

// The order of the pushes is the order in which the run loop executes: machines, Kubernetes,
// kubeconfig, then the bundle, which takes ownership of the catalog.
std::vector<std::unique_ptr<Executor>> make_default_executors(catalog::Bundle catalog, ExecutorTreeOptions options) {
    std::vector<std::unique_ptr<Executor>> executors;
    executors.push_back(vm_provisioning::make_vm_provisioning_sequence());
    executors.push_back(options.playbook_runner
                            ? kubernetes_provisioning::make_kubernetes_provisioning_sequence(*options.playbook_runner)
                            : kubernetes_provisioning::make_kubernetes_provisioning_sequence());
    executors.push_back(std::make_unique<kubeconfig::KubeconfigSetup>());
    bundle::BundleExecutor::Run run = std::move(options.bundle_run);
    // An empty callable means the caller gave no replacement, so the real bundle run is used.
    if (!run)
        run = [](const catalog::Bundle& bundle, Context& context, std::stop_token stop) {
            return bundle::run_bundle(bundle, context, std::move(stop));
        };
    executors.push_back(std::make_unique<bundle::BundleExecutor>(std::move(catalog), std::move(run)));
    return executors;
}

// Consumes the builder: its members are moved out, so it must be called on an rvalue and not a
// second time.
base::Result<Installer> InstallerBuilder::build() && {
    base::Environment chosen_environment = std::move(environment);
    // The directory is worked out even when a store is supplied, because the context is given it
    // as well.
    const std::string dir = state_dir ? *state_dir : store::default_state_dir(chosen_environment);
    std::shared_ptr<store::StateStore> state_store =
        store ? std::move(store) : std::make_shared<store::FileStore>(dir, chosen_environment);
    std::shared_ptr<telemetry::TelemetryCollector> collector =
        telemetry ? std::move(telemetry) : std::make_shared<telemetry::TelemetryCollector>();

    if (auto id = state_store->deployment_id()) {
        collector->set_deployment_id(std::move(*id));
    } else {
        base::log::warn(builder_log_target,
                        "Could not resolve a stable deployment id ({}); telemetry events for this run will not be "
                        "correlatable across the deployment lifecycle.",
                        id.error().message());
    }

    // Loading has three outcomes: an error, which ends the build, success with nothing stored, and
    // a stored run. The outer check must come first, since the inner value exists only on success.
    auto stored = state_store->load();
    if (!stored) return std::unexpected(std::move(stored.error()));

    // A configuration set on the builder wins over the saved one, and the saved one is used only
    // when none was set.
    std::optional<config::Config> chosen = std::move(config);
    if (!chosen && *stored && (*stored)->saved_config) chosen = std::move((*stored)->saved_config);
    if (!chosen) return base::fail("InstallerBuilder: `config` is required when no persisted state is available");

    // The environment is moved here, after its last use as a local. From this point it is read
    // through the context.
    Context context(std::move(*chosen), dir, std::move(chosen_environment));
    if (*stored) context.restore(**stored);
    context.telemetry = collector;

    // Loaded after the stored run, so an unreadable run is reported ahead of a catalog problem.
    // The cause chosen in init_installer relies on this order.
    auto catalog = catalog::load_bundle_catalog(context.environment);
    if (!catalog)
        return std::unexpected(
            catalog.error().restated(fmt::format("Failed to load bundle from file: {}", catalog.error().message())));

    // Each argument moves from a different object, so the unspecified evaluation order of
    // arguments does no harm.
    return Installer(std::move(context), make_default_executors(std::move(*catalog), std::move(executor_options)),
                     std::move(state_store), std::move(collector));
}

std::expected<Installer, InitFailure> init_installer(const base::Environment& environment) {
    // Stays at its defaults when the probe fails, finds no run or finds one without a
    // configuration. The build therefore always receives a configuration.
    config::Config config;
    store::FileStore probe(store::default_state_dir(environment), environment);
    // An unreadable stored run is not this step's concern: the build below
    // reads it again and reports it.
    auto stored = probe.load();
    if (stored && *stored && (*stored)->saved_config) config = *(*stored)->saved_config;

    InstallerBuilder builder;
    builder.config = std::move(config);
    builder.environment = environment;
    auto installer = std::move(builder).build();
    if (installer) return std::move(*installer);
    // With a configuration given, the build fails only on the stored run or
    // on the catalog, and the stored run read a moment ago.
    auto cause = stored ? InitFailure::Cause::catalog : InitFailure::Cause::stored_run;
    return std::unexpected(InitFailure{cause, std::move(installer.error())});
}

}  // namespace installer_commons::engine
