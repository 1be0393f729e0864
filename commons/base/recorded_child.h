#pragma once
// A child that must never run twice at once (a playbook working on the
// machines, a Terraform apply), recorded in a file of the state directory
// while it runs. When this process is killed the child should die with it
// (child_groups.h), but should it survive, the next installer process finds
// the record and ends it before starting its own, after making sure the
// recorded process is still that child and not another that got its number.

#include <sys/types.h>

#include <chrono>
#include <filesystem>

#include "commons/base/error.h"
#include "commons/base/process.h"

namespace installer_commons::base {

// Records the running child `pid` (its process group's id too) with its
// start time; owner-only, replaced atomically.
Status record_child(const std::filesystem::path& file, pid_t pid);

// Removes the record of a child that has ended; a missing record is fine.
void forget_child(const std::filesystem::path& file);

// How long ending a recorded child may take.
struct EndLimits {
    // After SIGTERM to the group, before SIGKILL.
    std::chrono::milliseconds grace{5000};
    // After SIGKILL, for the group to be gone.
    std::chrono::milliseconds kill_wait{10000};
};

// Ends the recorded child's process group when something of it still runs:
// the recorded process itself with the recorded start time, or, once it is
// gone, members of its group (a group keeps its number from being reused).
// A process that merely got the recorded number is left alone. The record is
// removed either way. True when something was ended; fails when the record
// cannot be removed or the group outlives the limits.
Result<bool> end_recorded_child(const std::filesystem::path& file, EndLimits limits = {});

// Runs every command through `inner`, with the child recorded in `file`
// while it runs.
class RecordedChildRunner final : public ProcessRunner {
public:
    RecordedChildRunner(ProcessRunner& inner, std::filesystem::path file) : inner_(inner), file_(std::move(file)) {}
    Result<ProcessOutput> run(const Command& command) override;

private:
    ProcessRunner& inner_;
    std::filesystem::path file_;
};

}  // namespace installer_commons::base
