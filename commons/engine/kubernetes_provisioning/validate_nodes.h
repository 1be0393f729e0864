#pragma once
// "Validate node connectivity": before anything is installed, every node of
// the cluster must answer one harmless command over SSH as the user the
// installation will log in with. Nodes are tried one after the other, each
// once and bounded; a failure is logged and the walk goes on, so one run
// names every unreachable node.

#include <chrono>
#include <string_view>

#include "commons/base/error.h"
#include "commons/engine/core/executor.h"
#include "commons/remote/ssh/ssh_error.h"

namespace installer_commons::engine::kubernetes_provisioning {

// "SSH connection to {host} timed out after 10 seconds".
base::Error node_timeout_error(std::string_view hostname);
// "SSH connection to {user}@{host} failed: {ssh error}".
base::Error node_ssh_error(std::string_view ssh_user, std::string_view hostname, const remote::ssh::SshError& error);

class ValidateNodes final : public Executor {
public:
    // Key loading, connecting and running the command on one node together.
    static constexpr std::chrono::seconds default_node_limit{10};

    // The limit is a parameter only so tests need not wait ten seconds.
    explicit ValidateNodes(std::chrono::nanoseconds node_limit = default_node_limit) : node_limit_(node_limit) {}

    std::string_view name() const override;
    std::string id() const override;
    bool is_applicable(const Context&) const override { return true; }
    base::Status execute(Context& context, std::stop_token stop) const override;
    std::vector<ToolRequirement> required_tools() const override { return {}; }
    std::uint64_t estimated_duration(const Context&) const override { return 60; }
    std::vector<StepInfo> steps(const Context& context) const override;
    bool reports_own_progress() const override { return false; }
    std::optional<std::vector<config::ConfigError>> validate(const Context&, std::stop_token) const override {
        return std::nullopt;
    }
    // The infrastructure alone.
    std::string fingerprint(const Context& context) const override;

private:
    std::chrono::nanoseconds node_limit_;
};

}  // namespace installer_commons::engine::kubernetes_provisioning
