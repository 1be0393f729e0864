#include "commons/base/child_supervision.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "commons/base/os_error.h"
#include "commons/base/resident_memory.h"

namespace installer_commons::base::child {
namespace {

using namespace std::chrono_literals;

// After the child itself has exited, output still on its way is read for this
// long. A pipe still open after that is held by something the child left
// behind (a shell's background job), which is then ended with the group.
constexpr auto drain_time = 250ms;
// Without a process descriptor the exit is polled at this interval.
constexpr auto exit_poll_interval = 10ms;
// Output nobody streams is left in its pipes while the child runs, and read
// when it exits: one wake-up per child instead of one per write and per
// hang-up. The pipes are looked at after these intervals, doubling up to the
// last, so a child that fills one waits no longer than that; a child found
// writing is then read as it writes.
constexpr auto first_quiet_look = 100ms;
constexpr auto last_quiet_look = 400ms;
// A child whose pipes are all roomy (roomy_pipe_bytes) is looked at this
// far apart.
constexpr auto roomy_look = 1s;

// Only for pipe ends this runner made, whose status flags hold nothing else.
void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, O_NONBLOCK); }

void deliver_lines(Stream& stream, std::string_view chunk, const Command& command, bool at_end) {
    if (!command.on_line) return;
    stream.partial_line.append(chunk);
    std::size_t start = 0;
    while (true) {
        auto end = stream.partial_line.find('\n', start);
        if (end == std::string::npos) break;
        std::string_view line(stream.partial_line.data() + start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // A chunk can end a line that was already close to the bound.
        while (line.size() > max_line_bytes) {
            command.on_line(stream.which, line.substr(0, max_line_bytes));
            line.remove_prefix(max_line_bytes);
        }
        command.on_line(stream.which, line);
        start = end + 1;
    }
    stream.partial_line.erase(0, start);
    // Output without line ends must not grow the buffer without bound.
    while (stream.partial_line.size() >= max_line_bytes) {
        command.on_line(stream.which, std::string_view(stream.partial_line).substr(0, max_line_bytes));
        stream.partial_line.erase(0, max_line_bytes);
    }
    if (at_end && !stream.partial_line.empty()) {
        command.on_line(stream.which, stream.partial_line);
        stream.partial_line.clear();
    }
}

// What one look at a stream reads at most before the run's limits and stop
// are looked at again: a child that writes as fast as it is read would
// otherwise keep this loop, and its stop, waiting.
constexpr std::size_t max_bytes_a_look = std::size_t{1} << 20;

// Reads what is available, up to max_bytes_a_look; false at end of file or
// on an error.
bool read_available(Stream& stream, const Command& command) {
    char buffer[65536];
    for (std::size_t looked = 0; looked < max_bytes_a_look; looked += sizeof buffer) {
        ssize_t n = ::read(stream.fd.get(), buffer, sizeof buffer);
        if (n > 0) {
            stream.received += static_cast<std::size_t>(n);
            std::string_view chunk(buffer, static_cast<std::size_t>(n));
            std::size_t room = stream.limit - std::min(stream.limit, stream.sink->size());
            stream.sink->append(chunk.substr(0, room));
            if (chunk.size() > room) *stream.dropped += chunk.size() - room;
            deliver_lines(stream, chunk, command, false);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        deliver_lines(stream, {}, command, true);
        return false;
    }
    return true;
}

int poll_timeout_ms(std::optional<Deadline> until) {
    if (!until || until->is_never()) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until->remaining()).count();
    return static_cast<int>(std::min<long long>(left, 60'000));
}

}  // namespace

Supervision::~Supervision() {
    on_stop_.reset();
    // The stop callback is gone by now, so a stop that asked for a
    // wake-up has written its count: read it, for this thread's next run.
    std::uint64_t count = 0;
    if (wake_fd_ >= 0 && command_.stop.stop_requested() && ::read(wake_fd_, &count, sizeof count) < 0) {
        // Nothing was written after all (or a run beside this one on the
        // same thread read it first): nothing to reset.
    }
}

void Supervision::begin() {
    on_stop_.emplace(command_.stop, WakeOnStop{wake_fd_});
    pending_input_ = command_.standard_input.data().expose();
    if (input_writer_) {
        set_nonblocking(input_writer_.get());
        if (pending_input_.empty()) input_writer_.reset();
    }
    // A child being fed may be waiting for its output to be read before
    // it reads on: those looks stay close.
    bool roomy = !streams_.empty() && !input_writer_;
    for (auto& stream : streams_) {
        set_nonblocking(stream.fd.get());
        roomy = roomy && stream.roomy;
    }
    last_quiet_look_ = std::chrono::duration_cast<Deadline::Clock::duration>(roomy ? roomy_look : last_quiet_look);
    quiet_interval_ = std::chrono::duration_cast<Deadline::Clock::duration>(roomy ? roomy_look : first_quiet_look);
    quiet_look_ = Deadline::after(quiet_interval_);
    if (command_.resident_limit) resident_look_ = Deadline::after(resident_look_interval);
}

bool Supervision::advance() {
    // A readable process descriptor already says the child has exited;
    // only without one is the question a system call, asked at each
    // wake-up.
    if (!exited_ && (exit_signalled_ || (!exit_fd_ && child_exited()))) {
        exited_ = true;
        drain_until_ = Deadline::after(drain_time);
        // Most often the child's output is all in the pipes and their
        // write ends are closed, and no further wait is needed.
        quiet_ = false;
        read_streams();
    }
    if (quiet_ && quiet_look_.expired()) {
        if (read_streams()) {
            quiet_ = false;
        } else {
            quiet_interval_ = std::min(2 * quiet_interval_, last_quiet_look_);
            quiet_look_ = Deadline::after(quiet_interval_);
        }
    }
    bool streams_open = false;
    for (auto& stream : streams_) streams_open = streams_open || stream.fd.valid();
    if (exited_ && (!streams_open || drain_until_->expired())) return true;
    if (!exited_) enforce_limits();
    return false;
}

void Supervision::watch(std::vector<pollfd>& fds) {
    first_index_ = fds.size();
    for (auto& stream : streams_)
        if (stream.fd && !quiet_) fds.push_back({stream.fd.get(), POLLIN, 0});
    input_index_ = fds.size();
    if (input_writer_) fds.push_back({input_writer_.get(), POLLOUT, 0});
    exit_index_ = fds.size();
    if (!exited_ && exit_fd_) fds.push_back({exit_fd_.get(), POLLIN, 0});
    if (phase_ == Phase::running && wake_fd_ >= 0) fds.push_back({wake_fd_, POLLIN, 0});
}

std::optional<Deadline> Supervision::next_wake() const {
    std::optional<Deadline> wake;
    if (exited_) wake = drain_until_;
    else if (phase_ == Phase::running) wake = earliest(limit_, resident_look_);
    else if (phase_ == Phase::terminating) wake = kill_at_;
    if (!exited_ && !exit_fd_) wake = earliest(wake.value_or(Deadline::never()), Deadline::after(exit_poll_interval));
    if (quiet_) wake = earliest(wake.value_or(Deadline::never()), quiet_look_);
    return wake;
}

void Supervision::serve(const std::vector<pollfd>& fds) {
    std::size_t index = first_index_;
    for (auto& stream : streams_) {
        if (!stream.fd || quiet_) continue;
        if (fds[index++].revents != 0 && !read_available(stream, command_)) stream.fd.reset();
    }
    if (input_writer_ && fds[input_index_].revents != 0) feed_input();
    if (!exited_ && exit_fd_ && fds[exit_index_].revents != 0) exit_signalled_ = true;
}

int Supervision::stop_wake_fd() {
    thread_local OwnedFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    return wake.get();
}

bool Supervision::read_streams() {
    bool any = false;
    for (auto& stream : streams_) {
        if (!stream.fd) continue;
        const std::size_t before = stream.received;
        if (!read_available(stream, command_)) stream.fd.reset();
        any = any || stream.received != before;
    }
    return any;
}

bool Supervision::child_exited() const {
    siginfo_t info{};
    // WNOWAIT leaves the child a zombie, which keeps its pid, and with it
    // the group id, from being reused until the group has been ended.
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
}

void Supervision::enforce_limits() {
    watch_resident_memory();
    if (phase_ == Phase::running && (limit_.expired() || command_.stop.stop_requested())) {
        (limit_.expired() ? result_.timed_out : result_.cancelled) = true;
        end_leavers();
        ::kill(-pid_, SIGTERM);
        phase_ = Phase::terminating;
        kill_at_ = Deadline::after(command_.kill_grace);
    }
    if (phase_ == Phase::terminating && kill_at_->expired()) {
        end_leavers();
        ::kill(-pid_, SIGKILL);
        phase_ = Phase::killed;
    }
}

void Supervision::watch_resident_memory() {
    if (phase_ == Phase::killed || !command_.resident_limit || !resident_look_.expired()) return;
    resident_look_ = Deadline::after(resident_look_interval);
    result_.peak_resident_bytes = std::max(result_.peak_resident_bytes, peak_resident_bytes(pid_));
    if (result_.peak_resident_bytes <= *command_.resident_limit) return;
    result_.over_resident_limit = true;
    end_leavers();
    ::kill(-pid_, SIGKILL);
    phase_ = Phase::killed;
    resident_look_ = Deadline::never();
}

void Supervision::end_leavers() {
    for (auto& process : end_escaped_descendants(pid_)) ended_leavers_.push_back(std::move(process));
}

void Supervision::feed_input() {
    ssize_t n = ::write(input_writer_.get(), pending_input_.data(), pending_input_.size());
    if (n > 0) {
        pending_input_.remove_prefix(static_cast<std::size_t>(n));
        if (pending_input_.empty()) input_writer_.reset();
    } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
        // The child closed its input (EPIPE) before reading it all;
        // what it did with the rest is its exit status's story.
        if (errno == EPIPE && sigpipe_block_) sigpipe_block_->note_raised();
        input_writer_.reset();
    }
}

Status supervise(std::span<Supervision* const> runs) {
    std::vector<Supervision*> going(runs.begin(), runs.end());
    std::vector<pollfd> fds;
    while (true) {
        std::erase_if(going, [](Supervision* run) { return run->advance(); });
        if (going.empty()) return {};
        fds.clear();
        std::optional<Deadline> wake;
        for (Supervision* run : going) {
            run->watch(fds);
            if (auto next = run->next_wake()) wake = wake ? earliest(*wake, *next) : *next;
        }
        if (::poll(fds.data(), fds.size(), poll_timeout_ms(wake)) < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error(errno));  // the guards end and reap the children
        }
        for (Supervision* run : going) run->serve(fds);
    }
}

Status reap_child(const Command& command, ChildGuard& guard, std::vector<Stream>& streams, ProcessOutput& result) {
    ::kill(-guard.pid, SIGKILL);
    forget_child_group(guard.pid);
    for (auto& stream : streams) {
        if (stream.fd) deliver_lines(stream, {}, command, true);
    }
    int status = 0;
    while (::waitpid(guard.pid, &status, 0) < 0) {
        if (errno != EINTR) return std::unexpected(os_error(errno));
    }
    guard.reaped = true;
    take_in_leftovers(guard.pid, std::move(guard.ended_leavers));
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return {};
}

}  // namespace installer_commons::base::child
