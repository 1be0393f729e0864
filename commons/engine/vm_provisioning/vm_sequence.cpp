/*
 * Assembles the machine step from its two children and supplies the test and the fingerprint by
 * which the executor tree judges it.
 */
#include "commons/engine/vm_provisioning/vm_sequence.h"

#include "commons/engine/core/config_fingerprint.h"
#include "commons/engine/core/context.h"
#include "commons/engine/vm_provisioning/provision_vms.h"
#include "commons/engine/vm_provisioning/validate_vms.h"

namespace installer_commons::engine::vm_provisioning {

VmProvisioningSequence::VmProvisioningSequence(Executors children)
    : Sequence("Provision Virtual Machines", "vm", std::move(children)) {}

bool VmProvisioningSequence::is_applicable(const Context& context) const {
    const auto& infrastructure = context.config.infrastructure;
    // The null test must come first, since the variant is read through infrastructure. Recorded
    // machines alone make the step inapplicable, even for a full install.
    return infrastructure && std::holds_alternative<config::FullInstall>(*infrastructure) && !context.state.vms;
}

std::string VmProvisioningSequence::fingerprint(const Context& context) const {
    return vm_provisioning_fingerprint(context.config.infrastructure, context.config.settings.ssh);
}

std::unique_ptr<VmProvisioningSequence> make_vm_provisioning_sequence() {
    Executors children;
    // The order matters: validation has nothing to check until the first child has created the
    // machines.
    children.push_back(std::make_unique<ProvisionVms>());
    children.push_back(std::make_unique<ValidateVms>());
    return std::make_unique<VmProvisioningSequence>(std::move(children));
}

}  // namespace installer_commons::engine::vm_provisioning
