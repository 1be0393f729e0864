#pragma once
// The "vm" step of the executor tree: create the machines, then wait until
// each answers over SSH.

#include <memory>

#include "commons/engine/core/sequence.h"

namespace installer_commons::engine::vm_provisioning {

// "Provision Virtual Machines" (vm): create the machines, then check them.
// Applies while the infrastructure is full_install and no machines are
// recorded; fingerprints the infrastructure and the SSH settings.
class VmProvisioningSequence final : public Sequence {
public:
    explicit VmProvisioningSequence(Executors children);
    bool is_applicable(const Context& context) const override;
    std::string fingerprint(const Context& context) const override;
};

// "Provision Virtual Machines" (vm) holding "Provision Virtual Machines" and
// "Validate provisioned VMs", over the Virtuozzo provider.
std::unique_ptr<VmProvisioningSequence> make_vm_provisioning_sequence();

}  // namespace installer_commons::engine::vm_provisioning
