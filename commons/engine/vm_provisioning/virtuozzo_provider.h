#pragma once
// The machine provider for a Virtuozzo (OpenStack) cloud: runs Terraform
// (init, plan, apply, output) over the configuration files of
// terraform_files.h and reads the machines it made from the `all_vms` output.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "commons/base/error.h"
#include "commons/base/process.h"
#include "commons/config/infrastructure.h"
#include "commons/config/settings.h"
#include "commons/engine/vm_provisioning/vm_provider.h"

namespace installer_commons::engine::vm_provisioning {

struct TerraformLimits {
    // Creating a handful of instances with their volumes takes minutes; an
    // apply still running after this is taken as stuck.
    std::chrono::nanoseconds apply_time_limit = std::chrono::minutes(15);
};

// Terraform's work folder inside the state directory. It is kept between
// runs, with Terraform's state in it, so that a run after a failed or
// interrupted apply manages the machines the earlier run made instead of
// creating them again.
inline constexpr std::string_view terraform_work_folder = "terraform-work";

class VirtuozzoProvider final : public VmProvider {
public:
    // `work_dir` is the state directory. Child processes go through `runner`,
    // which must outlive the provider.
    VirtuozzoProvider(std::filesystem::path work_dir, config::OpenStackConfig openstack_credentials,
                      config::VMConfig vm_config, config::SshConfig ssh_config,
                      base::ProcessRunner& runner = base::real_process_runner(), TerraformLimits limits = {});

    // VirtuozzoProvider { work_dir: "…", openstack_credentials: …, vm_config:
    // …, ssh_config: … }; the password shows only as the redaction marker.
    std::string debug() const override;
    std::string_view name() const override { return "Virtuozzo Cloud (OpenStack)"; }
    std::vector<ToolRequirement> required_tools() const override;
    // Writes the configuration and variables files, runs terraform init,
    // plan, apply and output in the work folder and answers the machines of
    // `all_vms`; kube_api_address and rke2_cloud_init_enabled stay absent.
    // Everything Terraform prints goes to a new log file in the state
    // directory, named in every failure. The password reaches Terraform only
    // as TF_VAR_openstack_password in its environment; the variables file
    // and the plan file (which records the variables' values) are removed
    // when the run ends, however it ends.
    base::Result<ProvisionOutput> provision(std::stop_token stop) override;

    const config::OpenStackConfig& openstack_credentials() const { return openstack_credentials_; }

private:
    std::filesystem::path work_dir_;
    config::OpenStackConfig openstack_credentials_;
    config::VMConfig vm_config_;
    config::SshConfig ssh_config_;
    base::ProcessRunner* runner_;
    TerraformLimits limits_;
};

// A public key file holds one line of a few hundred bytes; anything much
// larger is not a key.
inline constexpr std::size_t max_public_key_bytes = 64 * 1024;
// The output of `terraform output -json` for a cluster of a few hundred
// machines stays far below this.
inline constexpr std::size_t max_terraform_output_bytes = 4 * 1024 * 1024;
inline constexpr std::size_t max_terraform_output_depth = 64;

// The machines of `terraform output -json`'s `all_vms` (name to ip and role),
// ordered by name bytes. Fails with "Failed to parse terraform output JSON:
// …", "Missing 'all_vms' output in terraform output", "Missing IP for VM: …",
// "Missing role for VM: …" or "Unknown VM role: …".
base::Result<std::vector<store::ProvisionedVM>> read_all_vms(std::string_view output_json);

}  // namespace installer_commons::engine::vm_provisioning
