#pragma once
// "Validate provisioned VMs": waits until every freshly made machine answers
// over SSH, with a bounded retry per machine, since new machines take minutes
// to boot and start their SSH servers.

#include <chrono>
#include <cstdint>
#include <string_view>

#include "commons/engine/core/executor.h"

namespace installer_commons::engine::vm_provisioning {

// A harmless command: only its exit status counts.
inline constexpr std::string_view ssh_check_command = "echo SSH connection successful";

struct SshRetrySchedule {
    std::uint32_t attempts = 10;
    // Covers connecting, logging in and the command.
    std::chrono::nanoseconds attempt_time_limit = std::chrono::seconds(10);
    // Doubled after each pause, up to the longest: 5, 10, 20, 40, then 60s.
    std::chrono::nanoseconds first_pause = std::chrono::seconds(5);
    std::chrono::nanoseconds longest_pause = std::chrono::seconds(60);
    // New machines serve SSH on the standard port; tests point this at a
    // throwaway server.
    std::uint16_t port = 22;
};

class ValidateVms final : public Executor {
public:
    // Pauses between attempts are slept on the context's clock.
    explicit ValidateVms(SshRetrySchedule schedule = {});

    std::string_view name() const override { return "Validate provisioned VMs"; }
    std::string id() const override { return "validate_provisioned_v_ms"; }
    bool is_applicable(const Context&) const override { return true; }
    // Machines one after the other, each with every attempt it needs; a
    // machine that never answers does not stop the walk, and the run fails
    // at the end naming how many did not answer. Writes nothing to the run
    // data.
    base::Status execute(Context& context, std::stop_token stop) const override;
    std::vector<ToolRequirement> required_tools() const override { return {}; }
    // 15 seconds per machine of a full_install configuration, else 15.
    std::uint64_t estimated_duration(const Context& context) const override;
    std::vector<StepInfo> steps(const Context& context) const override;
    bool reports_own_progress() const override { return false; }
    // MissedSshConfig without SSH settings, whatever the infrastructure.
    std::optional<std::vector<config::ConfigError>> validate(const Context& context,
                                                             std::stop_token stop) const override;
    // The SSH settings alone.
    std::string fingerprint(const Context& context) const override;

private:
    SshRetrySchedule schedule_;
};

}  // namespace installer_commons::engine::vm_provisioning
