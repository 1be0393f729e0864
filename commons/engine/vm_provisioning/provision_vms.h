#pragma once
// "Provision Virtual Machines": creates the cluster's machines through the
// configured cloud's provider and records them in the run data, from where
// the cluster credentials are gathered.

#include <filesystem>
#include <functional>
#include <memory>

#include "commons/config/infrastructure.h"
#include "commons/config/settings.h"
#include "commons/engine/core/executor.h"
#include "commons/engine/vm_provisioning/vm_provider.h"

namespace installer_commons::engine::vm_provisioning {

// Makes the provider for a full_install configuration: the state directory,
// the infrastructure and the SSH settings, each a copy for the provider.
using VmProviderFactory = std::function<std::unique_ptr<VmProvider>(
    const std::filesystem::path& state_dir, const config::FullInstall& infrastructure, const config::SshConfig& ssh)>;

// The Virtuozzo provider over real child processes.
std::unique_ptr<VmProvider> make_virtuozzo_provider(const std::filesystem::path& state_dir,
                                                    const config::FullInstall& infrastructure,
                                                    const config::SshConfig& ssh);

class ProvisionVms final : public Executor {
public:
    explicit ProvisionVms(VmProviderFactory make_provider = make_virtuozzo_provider);

    std::string_view name() const override { return "Provision Virtual Machines"; }
    std::string id() const override { return "provision_virtual_machines"; }
    bool is_applicable(const Context&) const override { return true; }
    // Fails without changing the run data when the infrastructure is not
    // full_install, the SSH settings are missing or the provider fails; on
    // success the machines replace `vms`, and the provider's API address and
    // cloud-init flag, when it reports them, replace theirs.
    base::Status execute(Context& context, std::stop_token stop) const override;
    std::vector<ToolRequirement> required_tools() const override { return {}; }
    std::uint64_t estimated_duration(const Context&) const override { return 300; }
    std::vector<StepInfo> steps(const Context& context) const override;
    bool reports_own_progress() const override { return false; }
    // First match: no SSH settings, the SSH settings' own problems, a
    // full_install without cloud password, an infrastructure that is not
    // full_install.
    std::optional<std::vector<config::ConfigError>> validate(const Context& context,
                                                             std::stop_token stop) const override;
    // The infrastructure and the SSH settings, as the "vm" sequence does.
    std::string fingerprint(const Context& context) const override;

private:
    VmProviderFactory make_provider_;
};

}  // namespace installer_commons::engine::vm_provisioning
