#pragma once
// Watching started children: feeding their input, collecting their output,
// enforcing their time limits and stop requests, and reaping them with
// whatever they left in their groups. Part of the real process runner
// (process.cpp).

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string_view>
#include <vector>

#include "commons/base/child_groups.h"
#include "commons/base/child_launch.h"
#include "commons/base/concurrency.h"
#include "commons/base/error.h"
#include "commons/base/owned_fd.h"
#include "commons/base/process.h"
#include "commons/base/sigpipe_block.h"

namespace installer_commons::base::child {

// Ends and reaps the child if the run leaves early (an exception from the
// line callback), so no path leaves it running or unreaped.
struct ChildGuard {
    explicit ChildGuard(pid_t child) : pid(child) {}
    ChildGuard(const ChildGuard&) = delete;
    ChildGuard& operator=(const ChildGuard&) = delete;
    pid_t pid;
    bool reaped = false;
    // Descendants that had left the group, ended by a time limit or a stop:
    // reaped once they are this process's children.
    std::vector<ProcessDescriptor> ended_leavers;
    ~ChildGuard() {
        if (reaped) return;
        ::kill(-pid, SIGKILL);
        forget_child_group(pid);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        take_in_leftovers(pid, std::move(ended_leavers));
    }
};

// One started child while it runs: its input fed, its output read, its
// time limit and stop request enforced.
class Supervision {
public:
    Supervision(const Command& command, pid_t pid, LaunchPlan& plan, SigpipeBlock* sigpipe_block, ProcessOutput& result,
                std::vector<ProcessDescriptor>& ended_leavers)
        : command_(command),
          pid_(pid),
          ended_leavers_(ended_leavers),
          streams_(plan.streams),
          input_writer_(std::move(plan.input_writer)),
          sigpipe_block_(sigpipe_block),
          result_(result),
          limit_(command.time_limit ? Deadline::at(Deadline::Clock::now() +
                                                   std::chrono::ceil<Deadline::Clock::duration>(*command.time_limit))
                                    : Deadline::never()),
          exit_fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))),
          wake_fd_(command.stop.stop_possible() ? stop_wake_fd() : -1),
          quiet_(!command.on_line && exit_fd_.valid()) {}

    ~Supervision();
    Supervision(const Supervision&) = delete;
    Supervision& operator=(const Supervision&) = delete;

    // Before the first advance(); the object stays where it is from here on
    // (the stop callback points at it).
    void begin();

    // What is due before the next wait; true once the child has exited and
    // its output has drained.
    bool advance();

    // The open output pipes first, in stream order, then the input pipe, the
    // child's exit and the stop signal, appended to `fds`.
    void watch(std::vector<pollfd>& fds);

    std::optional<Deadline> next_wake() const;

    // What the wait found of the descriptors watch() added.
    void serve(const std::vector<pollfd>& fds);

private:
    enum class Phase { running, terminating, killed };

    struct WakeOnStop {
        int fd;
        void operator()() const {
            std::uint64_t one = 1;
            if (fd >= 0 && ::write(fd, &one, sizeof one) < 0) {
                // The counter cannot overflow from one write; nothing to do.
            }
        }
    };

    // One per thread, kept: the stop wake-up of every run on the thread.
    static int stop_wake_fd();

    // Reads every open stream; true when any of them had bytes.
    bool read_streams();

    bool child_exited() const;

    // A time limit or a stop asks the group to end, and the grace period
    // after that makes it. What left the group is killed at once, before
    // the group's end hands it on out of reach.
    void enforce_limits();

    void end_leavers();

    // Kills the group at once when the child holds more resident memory
    // than its command allows.
    void watch_resident_memory();

    void feed_input();

    const Command& command_;
    pid_t pid_;
    std::vector<ProcessDescriptor>& ended_leavers_;
    std::vector<Stream>& streams_;
    OwnedFd input_writer_;
    SigpipeBlock* sigpipe_block_;
    ProcessOutput& result_;
    Deadline limit_;
    OwnedFd exit_fd_;
    int wake_fd_;
    // Output is left in the pipes until the next look or the exit.
    bool quiet_;
    Deadline quiet_look_ = Deadline::never();
    Deadline resident_look_ = Deadline::never();
    std::string_view pending_input_;
    Deadline::Clock::duration quiet_interval_{};
    Deadline::Clock::duration last_quiet_look_{};
    std::size_t first_index_ = 0;
    std::size_t input_index_ = 0;
    std::size_t exit_index_ = 0;
    bool exit_signalled_ = false;
    Phase phase_ = Phase::running;
    std::optional<Deadline> kill_at_;
    std::optional<Deadline> drain_until_;
    bool exited_ = false;
    std::optional<std::stop_callback<WakeOnStop>> on_stop_;
};

// Waits for every run at once, on this thread, until each child has exited
// and its output has drained.
Status supervise(std::span<Supervision* const> runs);

// Ends whatever the child left in its group (a background job still holding
// the pipes, or one that let them go), so nothing outlives the run, then
// collects the exit status.
Status reap_child(const Command& command, ChildGuard& guard, std::vector<Stream>& streams, ProcessOutput& result);

}  // namespace installer_commons::base::child
