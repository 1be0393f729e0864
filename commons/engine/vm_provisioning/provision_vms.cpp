/*
 * Creates the cluster's machines and records them for the steps that follow. execute() picks the
 * full_install settings out of the configuration, has the factory make a provider from them, runs
 * it and moves its output into context.state once it has succeeded. validate() asks about the same
 * preconditions in advance without making a provider, and in another order: SSH settings first,
 * infrastructure type last. Both read the configuration through full_install(), so they agree on
 * what counts as a full installation.
 */
#include "commons/engine/vm_provisioning/provision_vms.h"

#include <variant>

#include "commons/base/log.h"
#include "commons/config/ssh_key_validation.h"
#include "commons/engine/core/config_fingerprint.h"
#include "commons/engine/core/context.h"
#include "commons/engine/vm_provisioning/virtuozzo_provider.h"

namespace installer_commons::engine::vm_provisioning {
namespace {

constexpr std::string_view provision_vms_log_target =
    "installer_commons::executors::tasks::vm_provisioning::executors::provision_vms";

// Null both when no infrastructure is configured and when it is of another type. The pointer leads
// into config and is good only as long as config's infrastructure stays unchanged.
const config::FullInstall* full_install(const config::Config& config) {
    if (!config.infrastructure) return nullptr;
    return std::get_if<config::FullInstall>(&*config.infrastructure);
}

void log_not_full_install() {
    base::log::error(provision_vms_log_target,
                     "Trying to execute VM provisioning, but infrastructure.type is not `full_install`");
}

}  // namespace

std::unique_ptr<VmProvider> make_virtuozzo_provider(const std::filesystem::path& state_dir,
                                                    const config::FullInstall& infrastructure,
                                                    const config::SshConfig& ssh) {
    return std::make_unique<VirtuozzoProvider>(state_dir, infrastructure.provider_credentials.virtuozzo,
                                               infrastructure.vm_config, ssh);
}

ProvisionVms::ProvisionVms(VmProviderFactory make_provider) : make_provider_(std::move(make_provider)) {}

base::Status ProvisionVms::execute(Context& context, std::stop_token stop) const {
    const auto* infrastructure = full_install(context.config);
    if (!infrastructure) {
        log_not_full_install();
        return base::fail("VM provisioning requires infrastructure.type == full_install");
    }
    const auto& ssh = context.config.settings.ssh;
    if (!ssh) {
        base::log::error(provision_vms_log_target, "Trying to execute VM provisioning, but no SSH config found");
        return base::fail("No SSH config found");
    }
    // Made anew for each run and destroyed at its end, so no provider object carries over from one
    // run to the next.
    auto provider = make_provider_(context.state_dir, *infrastructure, *ssh);
    base::log::info(provision_vms_log_target, "Provisioning VMs using {}...", provider->name());
    auto output = provider->provision(stop);
    if (!output) return std::unexpected(std::move(output.error()));

    // Logged before the list is moved away below, since its size is read here. The state is first
    // written after the provider's result was checked, so a failed run leaves it as it was.
    base::log::info(provision_vms_log_target, "\u2713 Provisioned {} VMs", output->vms.size());
    // Both fields are optionals: an empty one leaves the value of an earlier run in place.
    if (output->kube_api_address) context.state.kube_api_address = std::move(output->kube_api_address);
    if (output->rke2_cloud_init_enabled) context.state.rke2_cloud_init_enabled = output->rke2_cloud_init_enabled;
    context.state.vms = std::move(output->vms);
    return {};
}

std::vector<StepInfo> ProvisionVms::steps(const Context& context) const {
    return {StepInfo{.id = id(), .title = std::string(name()), .weight = estimated_duration(context)}};
}

std::optional<std::vector<config::ConfigError>> ProvisionVms::validate(const Context& context, std::stop_token) const {
    const auto& ssh = context.config.settings.ssh;
    if (!ssh) return std::vector{config::ConfigError(config::ConfigErrorKind::missed_ssh_config)};
    // A filled optional holds problems here; an empty one lets validation go on.
    if (auto errors = ssh->validate()) return config::ssh_config_errors(*errors, *ssh);
    if (const auto* infrastructure = full_install(context.config)) {
        if (infrastructure->provider_credentials.virtuozzo.password.empty()) {
            return std::vector{config::ConfigError(config::ConfigErrorKind::missed_cloud_password)};
        }
        return std::nullopt;
    }
    log_not_full_install();
    return std::vector{config::ConfigError(config::ConfigErrorKind::missed_vm_provisioning_config)};
}

std::string ProvisionVms::fingerprint(const Context& context) const {
    return vm_provisioning_fingerprint(context.config.infrastructure, context.config.settings.ssh);
}

}  // namespace installer_commons::engine::vm_provisioning
