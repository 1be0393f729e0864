#include "commons/engine/vm_provisioning/virtuozzo_provider.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commons/base/debug_format.h"
#include "commons/base/files.h"
#include "commons/base/json_depth.h"
#include "commons/base/log.h"
#include "commons/base/recorded_child.h"
#include "commons/base/utf8.h"
#include "commons/config/unicode_text.h"
#include "commons/engine/store/state_dir.h"
#include "commons/engine/vm_provisioning/terraform_files.h"

namespace installer_commons::engine::vm_provisioning {
namespace {

constexpr std::string_view log_target =
    "installer_commons::executors::tasks::vm_provisioning::providers::virtuozzo::provisioner";

constexpr std::string_view password_variable = "TF_VAR_openstack_password";

// The operating system's words for an error, without the context the base
// layer put in front of them: the texts of this run name the operation
// themselves.
std::string root_cause(const base::Error& error) { return error.chain().back(); }

// Creates the folder owner-only when missing; an existing one is ours and is
// made owner-only too, since Terraform's state in it describes the cluster.
base::Status ensure_private_folder(const std::filesystem::path& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return base::fail(std::strerror(errno));
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) return base::fail(std::strerror(errno));
    if (!S_ISDIR(info.st_mode)) return base::fail("not a directory");
    if ((info.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) return base::fail(std::strerror(errno));
    return {};
}

// The public key file's text, bounded and strictly UTF-8.
base::Result<std::string> read_public_key(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return base::fail(std::strerror(errno));
    std::string text(max_public_key_bytes + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (in.bad()) return base::fail(std::strerror(errno));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > max_public_key_bytes) {
        return base::fail(fmt::format("the file is larger than {} bytes", max_public_key_bytes));
    }
    if (!base::is_valid_utf8(text)) return base::fail("stream did not contain valid UTF-8");
    return text;
}

std::string exit_debug(const base::ProcessOutput& output) {
    return base::debug_optional(output.exit_code, [](int code) { return std::to_string(code); });
}

// Removes a file that holds the run's secrets, reporting a failure for the
// operator to act on; a file that is not there is fine.
void remove_secret_file(const std::filesystem::path& path, std::string_view name) {
    std::error_code error;
    std::filesystem::remove(path, error);
    if (error) {
        base::log::warn(log_target, "Failed to remove {}: {}. Please delete it manually: {}", name, error.message(),
                        store::display_path(path));
    }
}

// The files of one run that must not outlive it: the variables file and the
// plan file, which records every variable's value, the password included.
// Removed when the run ends, whichever way it ends, and before a new run
// starts, in case an earlier one was killed before it could clean up.
class RunFiles {
public:
    explicit RunFiles(std::filesystem::path folder) : folder_(std::move(folder)) {}
    ~RunFiles() { remove(); }
    RunFiles(const RunFiles&) = delete;
    RunFiles& operator=(const RunFiles&) = delete;

    std::filesystem::path tfvars() const { return folder_ / "terraform.tfvars"; }
    std::filesystem::path plan() const { return folder_ / "tfplan"; }

    void remove() const {
        remove_secret_file(tfvars(), "terraform.tfvars");
        remove_secret_file(plan(), "tfplan");
    }

private:
    std::filesystem::path folder_;
};

}  // namespace

VirtuozzoProvider::VirtuozzoProvider(std::filesystem::path work_dir, config::OpenStackConfig openstack_credentials,
                                     config::VMConfig vm_config, config::SshConfig ssh_config,
                                     base::ProcessRunner& runner, TerraformLimits limits)
    : work_dir_(std::move(work_dir)),
      openstack_credentials_(std::move(openstack_credentials)),
      vm_config_(std::move(vm_config)),
      ssh_config_(std::move(ssh_config)),
      runner_(&runner),
      limits_(limits) {}

std::string VirtuozzoProvider::debug() const {
    return fmt::format("VirtuozzoProvider {{ work_dir: {}, openstack_credentials: {}, vm_config: {}, ssh_config: {} }}",
                       base::debug_quote(store::display_path(work_dir_)), config::to_debug(openstack_credentials_),
                       config::to_debug(vm_config_), config::to_debug(ssh_config_));
}

std::vector<ToolRequirement> VirtuozzoProvider::required_tools() const { return {terraform_requirement()}; }

base::Result<ProvisionOutput> VirtuozzoProvider::provision(std::stop_token stop) {
    base::log::info(log_target, "Starting Terraform VM provisioning...");
    const auto& openstack = openstack_credentials_;
    if (openstack.password.empty()) {
        return base::fail(
            "OpenStack password is not set. Provide it via the `VIRTUOZZO_PASSWORD` environment variable (loaded "
            "from `.env` by the CLI on startup).");
    }

    if (auto created = store::create_state_dir(work_dir_); !created) {
        return base::fail(fmt::format("Failed to create terraform working directory: {}", root_cause(created.error())));
    }
    const auto run_dir = work_dir_ / terraform_work_folder;
    if (auto created = ensure_private_folder(run_dir); !created) {
        return std::unexpected(created.error().restated(
            fmt::format("Failed to create terraform run directory: {}", created.error().message())));
    }
    // A Terraform that an earlier installer left running when it was killed
    // must not go on changing the cloud beside this run's.
    const auto terraform_record = work_dir_ / "terraform.pid";
    if (auto earlier = base::end_recorded_child(terraform_record); !earlier) {
        return std::unexpected(earlier.error().restated(
            fmt::format("Failed to end the Terraform of an earlier run: {}", earlier.error().message())));
    } else if (*earlier) {
        base::log::warn(log_target, "Ended the Terraform that an earlier run left running");
    }
    base::RecordedChildRunner runner(*runner_, terraform_record);
    // Each run writes a log of its own, so earlier runs' logs stay for the
    // operator to compare.
    auto log_file = base::TempFile::create(work_dir_, fmt::format("terraform-{}-", terraform_work_folder), ".log");
    if (!log_file) {
        return base::fail(fmt::format("Failed to create terraform log file: {}", root_cause(log_file.error())));
    }
    const auto log_path = store::display_path(log_file->keep());
    RunFiles run_files(run_dir);
    run_files.remove();

    base::log::info(log_target, "Terraform working directory: {}", store::display_path(run_dir));
    base::log::info(log_target, "Terraform logs: {}", log_path);

    for (auto [name, text] : {std::pair{"main.tf", main_tf}, std::pair{"variables.tf", variables_tf},
                              std::pair{"outputs.tf", outputs_tf}}) {
        if (auto written = base::write_file_atomically(run_dir / name, text); !written) {
            return base::fail(fmt::format("Failed to write {}: {}", name, root_cause(written.error())));
        }
    }

    const auto key_path = ssh_config_.public_key.file();
    std::error_code exists_error;
    if (!std::filesystem::exists(std::filesystem::path(key_path), exists_error)) {
        return base::fail(fmt::format("SSH public key file not found: {}", key_path));
    }
    auto public_key = read_public_key(key_path);
    if (!public_key) {
        return std::unexpected(public_key.error().restated(
            fmt::format("Failed to read SSH public key: {}", public_key.error().message())));
    }

    if (auto written = base::write_file_atomically(
            run_files.tfvars(), tfvars_text(openstack, vm_config_, config::trim_white_space(*public_key)));
        !written) {
        return base::fail(fmt::format("Failed to write terraform.tfvars: {}", root_cause(written.error())));
    }

    base::log::info(log_target, "OpenStack Configuration:");
    base::log::info(log_target, "  auth_url: {}", openstack.auth_url);
    base::log::info(log_target, "  username: {}", openstack.username);
    base::log::info(log_target, "  password: ********");
    base::log::info(log_target, "  domain_name: {}", openstack.domain_name);
    base::log::info(log_target, "  tenant_name: {}", openstack.tenant_name);
    base::log::info(log_target, "  network_name: {}", openstack.network_name);
    base::log::info(log_target, "  network_uuid: {}", openstack.network_uuid.to_string());
    base::log::info(log_target, "  image_uuid: {}", openstack.image_uuid.to_string());
    base::log::info(log_target, "VM Configuration:");
    base::log::info(log_target, "  master_count: {}", vm_config_.master_count);
    base::log::info(log_target, "  worker_count: {}", vm_config_.worker_count);
    base::log::info(log_target, "  master_flavor: {}", vm_config_.master_flavor);
    base::log::info(log_target, "  worker_flavor: {}", vm_config_.worker_flavor);
    base::log::info(log_target, "\u2713 Terraform configuration files created");

    auto terraform = [&](std::vector<std::string> args, bool capture_output) {
        base::Command command{.program = "terraform", .args = std::move(args)};
        command.secret_env.emplace(password_variable, openstack.password);
        // Terraform's own settings (a CLI configuration, a plugin cache, a
        // provider mirror); the installer's other variables stay behind.
        command.inherit_env = {"TF_*"};
        // One byte over the output bound is enough to refuse it as too long.
        command.standard_output_limit = max_terraform_output_bytes + 1;
        command.working_dir = run_dir;
        command.standard_input = capture_output ? base::ProcessInput::none() : base::ProcessInput::inherit();
        command.standard_output =
            capture_output ? base::OutputTarget::capture() : base::OutputTarget::descriptor(log_file->fd());
        command.standard_error = base::OutputTarget::descriptor(log_file->fd());
        command.stop = stop;
        return command;
    };
    // init and plan: the step's name is its first argument.
    auto run_step = [&](base::Command command, std::string_view failed_text) -> base::Status {
        const std::string step = command.args.front();
        auto output = runner.run(command);
        if (!output)
            return std::unexpected(output.error().restated(
                fmt::format("Failed to execute terraform {}: {}", step, output.error().message())));
        if (output->cancelled) return base::fail(fmt::format("Terraform {} was stopped. See log: {}", step, log_path));
        if (!output->success()) {
            base::log::error(log_target, "Terraform {} failed (exit {}). See log: {}", step, exit_debug(*output),
                             log_path);
            return base::fail(fmt::format("{}. See log: {}", failed_text, log_path));
        }
        return {};
    };

    base::log::info(log_target, "Running 'terraform init'...");
    if (auto done = run_step(terraform({"init"}, false), "Terraform init failed"); !done)
        return std::unexpected(done.error());
    base::log::info(log_target, "\u2713 Terraform initialized");

    base::log::info(log_target, "Running 'terraform plan'...");
    if (auto done = run_step(terraform({"plan", "-out=tfplan"}, false), "Terraform plan failed"); !done) {
        return std::unexpected(done.error());
    }
    base::log::info(log_target, "\u2713 Terraform plan created");

    base::log::info(log_target, "Running 'terraform apply' (this may take up to 15 minutes)...");
    {
        auto command = terraform({"apply", "-auto-approve", "tfplan"}, false);
        // The runner ends the whole process group (Terraform and its provider
        // plugins) and reaps it before answering, so nothing writes into the
        // work folder after this.
        command.time_limit = limits_.apply_time_limit;
        auto output = runner.run(command);
        if (output && output->timed_out) {
            base::log::error(log_target, "Terraform apply timed out after 15 minutes! Partial log: {}", log_path);
            return base::fail(fmt::format(
                "Terraform apply timed out after 15 minutes. This might indicate network issues or stuck operations. "
                "Please check OpenStack dashboard manually. Partial log: {}",
                log_path));
        }
        if (!output)
            return std::unexpected(output.error().restated(
                fmt::format("Failed to execute terraform apply: {}", output.error().message())));
        if (output->cancelled) return base::fail(fmt::format("Terraform apply was stopped. See log: {}", log_path));
        if (!output->success()) {
            base::log::error(log_target, "Terraform apply failed (exit {}). See log: {}", exit_debug(*output),
                             log_path);
            return base::fail(fmt::format("Terraform apply failed. See log: {}", log_path));
        }
    }
    base::log::info(log_target, "\u2713 Terraform apply completed successfully");

    base::log::info(log_target, "Retrieving provisioned VM information...");
    auto output = runner.run(terraform({"output", "-json"}, true));
    if (!output)
        return std::unexpected(
            output.error().restated(fmt::format("Failed to execute terraform output: {}", output.error().message())));
    if (output->cancelled) return base::fail(fmt::format("Terraform output was stopped. See log: {}", log_path));
    if (!output->success()) {
        base::log::error(log_target, "Terraform output failed (exit {}). See log: {}", exit_debug(*output), log_path);
        return base::fail(fmt::format("Failed to retrieve terraform outputs. See log: {}", log_path));
    }
    auto vms = read_all_vms(output->standard_output);
    if (!vms) return std::unexpected(vms.error());

    base::log::info(log_target, "\u2713 Provisioned {} VMs:", vms->size());
    for (const auto& vm : *vms) {
        base::log::info(log_target, "  - {} ({}): {}", base::sanitize_for_message(vm.name), store::to_string(vm.role),
                        base::sanitize_for_message(vm.ip_address));
    }
    base::log::info(log_target, "\u2713 Terraform VM provisioning completed successfully!");
    return ProvisionOutput{.vms = std::move(*vms), .kube_api_address = {}, .rke2_cloud_init_enabled = {}};
}

base::Result<std::vector<store::ProvisionedVM>> read_all_vms(std::string_view output_json) {
    if (output_json.size() > max_terraform_output_bytes) {
        return base::fail(fmt::format("Failed to parse terraform output JSON: the output is larger than {} bytes",
                                      max_terraform_output_bytes));
    }
    const std::string text = base::decode_utf8_lossy(output_json);
    if (base::json_nesting_depth(text) > max_terraform_output_depth) {
        return base::fail(fmt::format("Failed to parse terraform output JSON: nesting deeper than {} levels",
                                      max_terraform_output_depth));
    }
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& error) {
        return base::fail(fmt::format("Failed to parse terraform output JSON: {}", error.what()));
    }

    const nlohmann::json* all_vms = nullptr;
    if (document.is_object() && document.contains("all_vms")) all_vms = &document.at("all_vms");
    if (!all_vms || !all_vms->is_object() || !all_vms->contains("value")) {
        return base::fail("Missing 'all_vms' output in terraform output");
    }
    const auto& value = all_vms->at("value");
    std::vector<store::ProvisionedVM> vms;
    if (!value.is_object()) return vms;
    // nlohmann's objects are ordered maps, so machines come out by name bytes.
    for (const auto& [name, entry] : value.items()) {
        const auto shown = base::sanitize_for_message(name);
        const nlohmann::json* ip = entry.is_object() && entry.contains("ip") ? &entry.at("ip") : nullptr;
        if (!ip || !ip->is_string()) return base::fail(fmt::format("Missing IP for VM: {}", shown));
        const nlohmann::json* role = entry.is_object() && entry.contains("role") ? &entry.at("role") : nullptr;
        if (!role || !role->is_string()) return base::fail(fmt::format("Missing role for VM: {}", shown));
        const auto& role_text = role->get_ref<const std::string&>();
        store::VMRole vm_role;
        if (role_text == "master") vm_role = store::VMRole::master;
        else if (role_text == "worker") vm_role = store::VMRole::worker;
        else return base::fail(fmt::format("Unknown VM role: {}", base::sanitize_for_message(role_text)));
        vms.push_back({.name = name, .ip_address = ip->get<std::string>(), .role = vm_role});
    }
    return vms;
}

}  // namespace installer_commons::engine::vm_provisioning
