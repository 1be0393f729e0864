/*
 * Holds the Terraform configuration for the cluster's machines as three texts and writes the
 * variable values that go with it. tfvars_text() turns the settings into assignments to names
 * declared in variables_tf; main_tf builds one instance per master and worker from those
 * variables, and outputs_tf reports the addresses and roles. The names link the texts and the
 * code, so a variable, local or resource must be renamed wherever it occurs. Text values pass
 * through hcl_quote(), which keeps a quote or template sign in a setting literal.
 */
#include "commons/engine/vm_provisioning/terraform_files.h"

#include <fmt/format.h>

namespace installer_commons::engine::vm_provisioning {

// The texts are kept as Terraform's own formatter writes them, so that
// `terraform fmt -check` passes on them.
const std::string_view main_tf = R"hcl(terraform {
  required_version = ">=1.12"
  required_providers {
    openstack = {
      source  = "terraform-provider-openstack/openstack"
      version = "~> 3.1.0"
    }
    cloudinit = {
      source  = "hashicorp/cloudinit"
      version = "~> 2.3"
    }
  }
}

provider "openstack" {
  auth_url    = var.openstack_auth_url
  user_name   = var.openstack_username
  password    = var.openstack_password
  domain_name = var.openstack_domain
  tenant_name = var.openstack_tenant
}

locals {
  masters = {
    for i in range(var.master_count) : "master-${i}" => {
      name             = "${var.vm_name_prefix}-master-${i}"
      role             = "master"
      flavor           = var.master_flavor
      boot_volume_size = var.master_boot_volume_size
    }
  }
  workers = {
    for i in range(var.worker_count) : "worker-${i}" => {
      name             = "${var.vm_name_prefix}-worker-${i}"
      role             = "worker"
      flavor           = var.worker_flavor
      boot_volume_size = var.worker_boot_volume_size
    }
  }
  vms = merge(local.masters, local.workers)
}

resource "openstack_compute_keypair_v2" "installer" {
  name       = var.keypair_name
  public_key = var.ssh_public_key

  # A keypair adopted from an existing one (after a lost state) keeps its key.
  lifecycle {
    ignore_changes = [public_key]
  }
}

resource "openstack_compute_instance_v2" "vms" {
  for_each = local.vms

  name            = each.value.name
  flavor_name     = each.value.flavor
  key_pair        = openstack_compute_keypair_v2.installer.name
  security_groups = ["default"]

  metadata = {
    ha_enabled = "True"
  }

  network {
    access_network = false
    name           = var.network_name
    uuid           = var.network_uuid
  }

  block_device {
    uuid                  = var.image_uuid
    source_type           = "image"
    destination_type      = "volume"
    volume_size           = each.value.boot_volume_size
    volume_type           = "standard"
    boot_index            = 0
    delete_on_termination = true
  }
}
)hcl";

// Fourteen of these seventeen variables get their value from tfvars_text(). The two boot volume
// sizes are not written there and fall back to their defaults of 128 and 256. openstack_password
// has no default and is not written either, so it has to reach Terraform by another route.
const std::string_view variables_tf = R"hcl(variable "openstack_auth_url" {
  description = "OpenStack authentication URL"
  type        = string
}

variable "openstack_username" {
  description = "OpenStack username"
  type        = string
}

variable "openstack_password" {
  description = "OpenStack password"
  type        = string
  sensitive   = true
}

variable "openstack_domain" {
  description = "OpenStack domain name"
  type        = string
}

variable "openstack_tenant" {
  description = "OpenStack tenant/project name"
  type        = string
}

variable "network_name" {
  description = "Network name for VMs"
  type        = string
}

variable "network_uuid" {
  description = "Network UUID"
  type        = string
}

variable "image_uuid" {
  description = "Base image UUID for VM boot volumes"
  type        = string
}

variable "vm_name_prefix" {
  description = "VM family ID"
  type        = string
  default     = "k8s"
}

variable "master_count" {
  description = "Number of master (control plane) nodes"
  type        = number
  default     = 3
}

variable "worker_count" {
  description = "Number of worker nodes"
  type        = number
  default     = 2
}

variable "master_flavor" {
  description = "Flavor name for master nodes"
  type        = string
  default     = "va-2-8"
}

variable "worker_flavor" {
  description = "Flavor name for worker nodes"
  type        = string
  default     = "va-8-32"
}

variable "master_boot_volume_size" {
  description = "Boot volume size in GB for master nodes"
  type        = number
  default     = 128
}

variable "worker_boot_volume_size" {
  description = "Boot volume size in GB for worker nodes"
  type        = number
  default     = 256
}

variable "ssh_public_key" {
  description = "SSH public key for VM access"
  type        = string
}

variable "keypair_name" {
  description = "Name for the SSH keypair"
  type        = string
  default     = "installer-keypair"
}


)hcl";

// The instances carry no role of their own, so each output looks it up in local.vms under the same
// key, such as master-0. all_vms is keyed by the full machine name instead, k8s-master-0 with the
// default prefix. Terraform walks a map in the lexical order of its keys, so from eleven masters
// on, master-10 comes before master-2.
const std::string_view outputs_tf = R"hcl(output "master_ips" {
  description = "IP addresses of master nodes"
  value = [
    for key, vm in openstack_compute_instance_v2.vms : vm.access_ip_v4
    if local.vms[key].role == "master"
  ]
}

output "worker_ips" {
  description = "IP addresses of worker nodes"
  value = [
    for key, vm in openstack_compute_instance_v2.vms : vm.access_ip_v4
    if local.vms[key].role == "worker"
  ]
}

output "all_vms" {
  description = "All VM details"
  value = {
    for key, vm in openstack_compute_instance_v2.vms : vm.name => {
      ip   = vm.access_ip_v4
      role = local.vms[key].role
    }
  }
}


)hcl";

// Gives the text as a quoted HCL string: a"${b} becomes "a\"$${b}". The reserved size covers the
// text and its two quotes; escapes make the string grow beyond it.
std::string hcl_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // HCL opens a template with ${ or %{ and reads the doubled sign before a brace as the
        // literal one. A $ or % without a brace after it needs no change, and the length test
        // comes first so that a sign at the very end does not read past the text.
        const bool opens_template = (c == '$' || c == '%') && i + 1 < text.size() && text[i + 1] == '{';
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (opens_template) {
                    out += c;
                    out += c;
                } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{:04X}", static_cast<unsigned char>(c));
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

std::string tfvars_text(const config::OpenStackConfig& openstack, const config::VMConfig& vm_config,
                        std::string_view public_key) {
    // The layout is kept exactly as earlier versions wrote it: the first line
    // flush left, the others indented by twelve spaces, a spacing before "="
    // of its own per key, and twelve spaces after the last line feed.
    constexpr std::string_view indent = "            ";
    std::string text;
    // Takes value as finished HCL, so strings must be quoted by the caller and numbers passed
    // bare. An empty text marks the first line, which gets no indent; line("master_count", 9, "3")
    // later on writes twelve spaces, the name, nine spaces and "= 3".
    auto line = [&](std::string_view key, int spaces, const std::string& value) {
        if (!text.empty()) text += indent;
        text += key;
        text.append(static_cast<std::size_t>(spaces), ' ');
        text += "= ";
        text += value;
        text += '\n';
    };
    line("openstack_auth_url", 2, hcl_quote(openstack.auth_url));
    line("openstack_username", 3, hcl_quote(openstack.username));
    line("openstack_domain", 5, hcl_quote(openstack.domain_name));
    line("openstack_tenant", 5, hcl_quote(openstack.tenant_name));
    line("network_name", 9, hcl_quote(openstack.network_name));
    line("network_uuid", 9, hcl_quote(openstack.network_uuid.to_string()));
    line("image_uuid", 11, hcl_quote(openstack.image_uuid.to_string()));
    line("master_count", 9, std::to_string(vm_config.master_count));
    line("worker_count", 9, std::to_string(vm_config.worker_count));
    line("master_flavor", 8, hcl_quote(vm_config.master_flavor));
    line("worker_flavor", 8, hcl_quote(vm_config.worker_flavor));
    line("ssh_public_key", 7, hcl_quote(public_key));
    // The prefix makes the keypair's name differ per machine family: k8s gives
    // installer-keypair-k8s, in place of the plain default in variables_tf.
    line("keypair_name", 9, hcl_quote("installer-keypair-" + vm_config.vm_name_prefix));
    line("vm_name_prefix", 9, hcl_quote(vm_config.vm_name_prefix));
    text += indent;
    return text;
}

}  // namespace installer_commons::engine::vm_provisioning
