#pragma once
// A source of the cluster's virtual machines, chosen by the configuration.

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "commons/base/error.h"
#include "commons/engine/core/tool_requirement.h"
#include "commons/engine/store/run_records.h"

namespace installer_commons::engine::vm_provisioning {

// What a provisioning produced.
struct ProvisionOutput {
    std::vector<store::ProvisionedVM> vms;
    // Copied into the run data when present.
    std::optional<std::string> kube_api_address;
    // Whether the machines install RKE2 themselves on first boot; the cluster
    // installation reads it from the run data.
    std::optional<bool> rke2_cloud_init_enabled;
    friend bool operator==(const ProvisionOutput&, const ProvisionOutput&) = default;
};

class VmProvider {
public:
    virtual ~VmProvider() = default;
    virtual std::string debug() const = 0;
    virtual std::string_view name() const = 0;
    virtual std::vector<ToolRequirement> required_tools() const = 0;
    // Creates (or brings up to date) the machines; blocks the calling worker
    // thread. A stop request ends the external work it waits for.
    virtual base::Result<ProvisionOutput> provision(std::stop_token stop) = 0;
};

}  // namespace installer_commons::engine::vm_provisioning
