#include "commons/engine/vm_provisioning/vm_sequence.h"

#include "commons/engine/vm_provisioning/provision_vms.h"
#include "commons/engine/vm_provisioning/validate_vms.h"

namespace installer_commons::engine::vm_provisioning {

std::unique_ptr<VmProvisioningSequence> make_vm_provisioning_sequence() {
    Executors children;
    children.push_back(std::make_unique<ProvisionVms>());
    children.push_back(std::make_unique<ValidateVms>());
    return std::make_unique<VmProvisioningSequence>(std::move(children));
}

}  // namespace installer_commons::engine::vm_provisioning
