#pragma once
// What a Terraform run of the Virtuozzo provider writes into its work folder:
// three constant configuration files describing the cluster's machines on an
// OpenStack cloud, and the variables file built from the configuration.

#include <string>
#include <string_view>

#include "commons/config/infrastructure.h"

namespace installer_commons::engine::vm_provisioning {

// One SSH keypair, one instance per machine booting from a new volume made
// from the image, 128 GB for masters and 256 GB for workers. Every machine
// carries the role of the list that made it, so a name prefix containing
// "master" cannot turn workers into masters.
extern const std::string_view main_tf;
extern const std::string_view variables_tf;
// `all_vms`, the output the installer reads: instance name to {ip, role}.
extern const std::string_view outputs_tf;

// `text` between double quotes as an HCL string literal: quotes,
// backslashes and control characters escaped, and "${" and "%{" doubled so
// that Terraform reads them as characters rather than as a template.
std::string hcl_quote(std::string_view text);

// The terraform.tfvars text: every variable the configuration sets, values
// quoted with hcl_quote (the counts bare), in a fixed layout. The cloud
// password is not among them: it reaches Terraform through the child's
// environment only, and a value here would take precedence over it.
// `public_key` is the key file's text, trimmed.
std::string tfvars_text(const config::OpenStackConfig& openstack, const config::VMConfig& vm_config,
                        std::string_view public_key);

}  // namespace installer_commons::engine::vm_provisioning
