#pragma once
// "Provision Kubernetes cluster (RKE2)": runs the embedded playbook with
// ansible-playbook on the Linux side (inside WSL on Windows, the local
// programs on Linux) against an inventory of the gathered nodes, logging in
// through an ssh-agent that holds the operator's key. Secrets (the registry
// password, the cluster join token) reach Ansible through the environment
// only; the run's output goes to a log file in the state directory.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commons/base/error.h"
#include "commons/base/secret_text.h"
#include "commons/config/registry_credentials.h"
#include "commons/engine/core/executor.h"
#include "commons/engine/store/run_records.h"
#include "commons/remote/wsl/wsl_runner.h"

namespace installer_commons::engine::kubernetes_provisioning {

// Names of the environment variables that carry the secrets to Ansible.
inline constexpr std::string_view harbor_password_variable = "HARBOR_PASSWORD";
inline constexpr std::string_view cluster_token_variable = "RKE2_TOKEN";

// Where the Ansible side finds the agent and the trusted host keys.
struct InventorySettings {
    std::string agent_socket;      // path of the agent's socket on the Linux side
    std::string known_hosts_file;  // the state directory's known-hosts file, Linux path
};

// hosts.ini: connection settings for all hosts, then one line per node under
// [masters] and [workers]. Host names, users and the two paths are checked
// first, so that no configured value can add an inventory variable or an ssh
// option. Fails with the reason naming the offending node.
base::Result<std::string> write_inventory(const InventorySettings& settings,
                                          const store::ClusterCredentials& credentials);

// The --extra-vars JSON, compact: harbor_url, harbor_username (with
// credentials), install_rke2 (the negation of rke2_cloud_init_enabled, for the
// provision-cluster playbook when that flag is known).
std::string extra_variables(const config::HarborCredentials& harbor, std::string_view playbook_name,
                            std::optional<bool> rke2_cloud_init_enabled);

// The cluster's join token: the one kept in the state directory, else a new
// random one stored there owner-only, so that reruns and added nodes join the
// same cluster.
base::Result<base::SecretText> cluster_join_token(const std::filesystem::path& state_dir);

class RunAnsiblePlaybooks final : public Executor {
public:
    static constexpr std::chrono::minutes default_time_limit{30};

    // `runner` runs bash, wslpath and ansible-playbook; its process runner
    // must outlive the executor. The time limit is a parameter for tests.
    RunAnsiblePlaybooks(std::string playbook_name, std::string_view playbook,
                        remote::wsl::WslRunner runner = remote::wsl::WslRunner::for_this_platform(),
                        std::chrono::nanoseconds time_limit = default_time_limit);

    std::string_view name() const override;
    std::string id() const override;
    bool is_applicable(const Context&) const override { return true; }
    base::Status execute(Context& context, std::stop_token stop) const override;
    std::vector<ToolRequirement> required_tools() const override;
    std::uint64_t estimated_duration(const Context&) const override { return 1800; }
    std::vector<StepInfo> steps(const Context& context) const override;
    bool reports_own_progress() const override { return false; }
    std::optional<std::vector<config::ConfigError>> validate(const Context&, std::stop_token) const override {
        return std::nullopt;
    }
    // The registry host and user name; not the password, the nodes or the playbook.
    std::string fingerprint(const Context& context) const override;

    const std::string& playbook_name() const { return playbook_name_; }
    std::string_view playbook() const { return playbook_; }

private:
    std::string playbook_name_;
    std::string_view playbook_;
    remote::wsl::WslRunner runner_;
    std::chrono::nanoseconds time_limit_;
};

}  // namespace installer_commons::engine::kubernetes_provisioning
