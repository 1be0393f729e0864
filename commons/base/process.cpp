#include "commons/base/process.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <set>
#include <span>

#include "commons/base/child_groups.h"
#include "commons/base/concurrency.h"
#include "commons/base/environment.h"
#include "commons/base/os_error.h"
#include "commons/base/owned_fd.h"
#include "commons/base/sigpipe_block.h"

namespace installer_commons::base {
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
// Such pipes are made to hold this much, when the system allows it, so that a
// child rarely fills one: their looks are then this far apart, and a child
// answering within that time (most tool runs) wakes this process once. Not
// more: the kernel keeps a pipe's table of buffers in its small-object caches
// up to this size, and a larger table is taken from and given back to the
// page allocator for every pipe, which cost more than the looks it spares.
constexpr int roomy_pipe_bytes = 512 * 1024;
constexpr auto roomy_look = 1s;

bool is_executable_file(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::filesystem::path> search_path(std::string_view name, std::string_view path_list) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string_view::npos) {
        std::filesystem::path path(name);
        if (!is_executable_file(path)) return std::nullopt;
        return std::filesystem::absolute(path);
    }
    while (true) {
        auto colon = path_list.find(':');
        std::string_view folder = path_list.substr(0, colon);
        // An empty entry is the current folder, as for the shell.
        auto candidate = std::filesystem::path(folder.empty() ? "." : folder) / name;
        if (is_executable_file(candidate)) return std::filesystem::absolute(candidate);
        if (colon == std::string_view::npos) return std::nullopt;
        path_list.remove_prefix(colon + 1);
    }
}

constexpr std::string_view default_path = "/usr/local/bin:/usr/bin:/bin";

std::string_view own_path(const Environment& own) { return own.variable("PATH").value_or(default_path); }

// The environment strings, wiped when released (some hold secrets).
struct ChildEnvironment {
    std::vector<std::string> entries;
    std::vector<char*> pointers;

    ~ChildEnvironment() { wipe(); }
    void wipe() {
        for (auto& entry : entries) OPENSSL_cleanse(entry.data(), entry.size());
        entries.clear();
        pointers.clear();
    }
};

// A name matches a pattern when it equals it, or, for a pattern ending in
// "*", when it begins with the rest.
bool matches_variable(std::string_view name, std::string_view pattern) {
    if (pattern.ends_with('*')) return name.starts_with(pattern.substr(0, pattern.size() - 1));
    return name == pattern;
}

bool inherited(std::string_view name, const Command& command) {
    auto matches = [&](std::string_view pattern) { return matches_variable(name, pattern); };
    return std::ranges::any_of(inherited_variables, matches) || std::ranges::any_of(command.inherit_env, matches);
}

void build_environment(const Command& command, const Environment& own, ChildEnvironment& out) {
    out.entries.reserve(std::size(inherited_variables) + command.env.size() + command.secret_env.size());
    std::set<std::string, std::less<>> replaced(command.env_remove.begin(), command.env_remove.end());
    for (const auto& [name, value] : command.env) replaced.insert(name);
    for (const auto& [name, value] : command.secret_env) replaced.insert(name);
    for (const auto& [name, value] : own.variables()) {
        if (replaced.contains(name) || !inherited(name, command)) continue;
        auto& entry = out.entries.emplace_back();
        entry.reserve(name.size() + 1 + value.size());
        entry.append(name).append("=").append(value.expose());
    }
    for (const auto& [name, value] : command.env) out.entries.push_back(name + "=" + value);
    for (const auto& [name, value] : command.secret_env) {
        // Built in place: a moved or reallocated short string would leave an
        // unwiped copy of the secret behind.
        auto& entry = out.entries.emplace_back();
        entry.reserve(name.size() + 1 + value.size());
        entry.append(name).append("=").append(value.expose());
    }
    for (auto& entry : out.entries) out.pointers.push_back(entry.data());
    out.pointers.push_back(nullptr);
}

// What the child does with its descriptors before the program starts, in
// order. Prepared in full beforehand: the child may not allocate.
struct FileActions {
    struct Action {
        enum class Kind { open, dup2, chdir };
        Kind kind;
        int fd;            // the child's descriptor (open, dup2)
        int source;        // dup2
        const char* path;  // open, chdir; outlives the start
        int flags;         // open
    };
    std::vector<Action> actions;

    void open(int fd, const char* path, int flags) { actions.push_back({Action::Kind::open, fd, -1, path, flags}); }
    void dup2(int source, int fd) { actions.push_back({Action::Kind::dup2, fd, source, nullptr, 0}); }
    void chdir(const char* path) { actions.push_back({Action::Kind::chdir, -1, -1, path, 0}); }
};

Result<std::array<OwnedFd, 2>> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
    return std::array<OwnedFd, 2>{OwnedFd(fds[0]), OwnedFd(fds[1])};
}

// Only for pipe ends this runner made, whose status flags hold nothing else.
void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, O_NONBLOCK); }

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

struct Stream {
    OwnedFd fd;
    OutputStream which;
    std::string* sink;
    std::size_t limit;
    std::size_t* dropped;
    std::string partial_line;
    std::size_t received = 0;
    bool roomy = false;  // holds roomy_pipe_bytes
};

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

// Reads what is available; false at end of file or on an error.
bool read_available(Stream& stream, const Command& command) {
    char buffer[65536];
    while (true) {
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
}

Result<OwnedFd> open_output_file(const OutputTarget& target) {
    if (target.kind() == OutputTarget::Kind::file) {
        int fd = ::open(target.path().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) return std::unexpected(os_error(errno).context("Failed to open '" + target.path().string() + "'"));
        return OwnedFd(fd);
    }
    // A private duplicate, never equal to 0, 1 or 2, so moving it into place
    // in the child cannot clash with another stream.
    int fd = ::fcntl(target.fd(), F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return std::unexpected(os_error(errno));
    return OwnedFd(fd);
}

int poll_timeout_ms(std::optional<Deadline> until) {
    if (!until || until->is_never()) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until->remaining()).count();
    return static_cast<int>(std::min<long long>(left, 60'000));
}

// ---- plan: everything the child is started with, prepared before it exists

// The program, its arguments and environment, and how its standard streams
// are connected. Pipe ends the parent keeps are in `input_writer` and
// `streams`; the child's ends are closed once it has its copies.
struct LaunchPlan {
    std::filesystem::path program;
    std::vector<std::string> argv_storage;
    std::vector<char*> argv;
    ChildEnvironment environment;
    FileActions files;
    OwnedFd input_writer;
    std::vector<OwnedFd> child_ends;
    std::vector<Stream> streams;
    // Without the watcher (child_groups.h) the child asks for a parent-death
    // signal instead.
    bool die_with_parent = true;
};

Result<std::filesystem::path> resolve_program(const Command& command, const Environment& own) {
    // A program named by its full path (as the tool clients name theirs,
    // found once) is left to execve, which fails with the same error for a
    // missing file: two fewer system calls for every child.
    if (command.program.starts_with('/')) return std::filesystem::path(command.program);
    std::string_view path_list = own_path(own);
    if (auto it = command.env.find("PATH"); it != command.env.end()) path_list = it->second;
    else if (std::find(command.env_remove.begin(), command.env_remove.end(), "PATH") != command.env_remove.end())
        path_list = default_path;
    auto program = search_path(command.program, path_list);
    if (!program) return std::unexpected(os_error(ENOENT));
    return std::move(*program);
}

Status check_working_dir(const Command& command) {
    if (!command.working_dir) return {};
    std::error_code error;
    if (!std::filesystem::is_directory(*command.working_dir, error)) {
        return std::unexpected(os_error(error ? error.value() : ENOTDIR)
                                   .context("Failed to enter '" + command.working_dir->string() + "'"));
    }
    return {};
}

Status plan_input(const ProcessInput& input, LaunchPlan& plan) {
    switch (input.kind()) {
        case ProcessInput::Kind::none: plan.files.open(0, "/dev/null", O_RDONLY); break;
        case ProcessInput::Kind::inherit: break;
        case ProcessInput::Kind::bytes: {
            auto pipe = make_pipe();
            if (!pipe) return std::unexpected(pipe.error());
            plan.files.dup2((*pipe)[0].get(), 0);
            plan.child_ends.push_back(std::move((*pipe)[0]));
            plan.input_writer = std::move((*pipe)[1]);
            break;
        }
    }
    return {};
}

// Captured bytes land in `sink` up to `limit`; the count of the rest in
// `dropped`. A stream nobody reads line by line gets a roomy pipe.
Status plan_output(const OutputTarget& target, int child_fd, OutputStream which, std::string* sink, std::size_t limit,
                   std::size_t* dropped, bool streamed, LaunchPlan& plan) {
    switch (target.kind()) {
        case OutputTarget::Kind::capture: {
            auto pipe = make_pipe();
            if (!pipe) return std::unexpected(pipe.error());
            // Refused beyond the user's pipe quota: the pipe keeps its size.
            const bool roomy =
                !streamed && ::fcntl((*pipe)[0].get(), F_SETPIPE_SZ, roomy_pipe_bytes) >= roomy_pipe_bytes;
            plan.files.dup2((*pipe)[1].get(), child_fd);
            plan.child_ends.push_back(std::move((*pipe)[1]));
            plan.streams.push_back(Stream{std::move((*pipe)[0]), which, sink, limit, dropped, {}, 0, roomy});
            return {};
        }
        case OutputTarget::Kind::discard: plan.files.open(child_fd, "/dev/null", O_WRONLY); return {};
        case OutputTarget::Kind::inherit: return {};
        case OutputTarget::Kind::file:
        case OutputTarget::Kind::descriptor: {
            auto fd = open_output_file(target);
            if (!fd) return std::unexpected(fd.error());
            plan.files.dup2(fd->get(), child_fd);
            plan.child_ends.push_back(std::move(*fd));
            return {};
        }
    }
    return {};
}

// Captured output lands in `result`, which must outlive the plan.
Status plan_launch(const Command& command, const Environment& own, ProcessOutput& result, LaunchPlan& plan) {
    auto program = resolve_program(command, own);
    if (!program) return std::unexpected(program.error());
    plan.program = std::move(*program);
    if (auto entered = check_working_dir(command); !entered) return entered;

    plan.argv_storage.push_back(command.program);
    plan.argv_storage.insert(plan.argv_storage.end(), command.args.begin(), command.args.end());
    for (auto& arg : plan.argv_storage) plan.argv.push_back(arg.data());
    plan.argv.push_back(nullptr);

    build_environment(command, own, plan.environment);

    if (auto routed = plan_input(command.standard_input, plan); !routed) return routed;
    if (auto routed =
            plan_output(command.standard_output, 1, OutputStream::standard_output, &result.standard_output,
                        command.standard_output_limit, &result.standard_output_dropped, bool(command.on_line), plan);
        !routed)
        return routed;
    if (auto routed =
            plan_output(command.standard_error, 2, OutputStream::standard_error, &result.standard_error,
                        command.standard_error_limit, &result.standard_error_dropped, bool(command.on_line), plan);
        !routed)
        return routed;
    if (command.working_dir) plan.files.chdir(command.working_dir->c_str());
    return {};
}

// ---- spawn

// Signals a shell or a program expects at their default disposition, even
// when this process ignores them.
constexpr int default_signals[] = {SIGPIPE, SIGINT,  SIGQUIT, SIGTERM, SIGHUP,  SIGCHLD,
                                   SIGUSR1, SIGUSR2, SIGALRM, SIGTSTP, SIGTTIN, SIGTTOU};

// The child's side of the start, between vfork and exec: it runs on this
// process's memory while the starting thread waits, so it only makes system
// calls on what was prepared before. A failure's errno goes to `failure`.
[[noreturn]] __attribute__((noinline, no_sanitize("address", "undefined"))) void run_child(
    const LaunchPlan& plan, pid_t parent, volatile int* failure) noexcept {
    auto give_up = [failure] {
        *failure = errno != 0 ? errno : EINVAL;
        ::_exit(127);
    };
    // Its own process group, so that ending the child ends whatever it
    // started.
    if (::setpgid(0, 0) != 0) give_up();
    // The orphans of what it starts (a daemon's second fork in a session of
    // its own) are handed to the child rather than to init, so they stay its
    // descendants, where its time limit and the watcher find them. The
    // setting survives exec.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    // With the watcher (child_groups.h) the child must outlive this process
    // until the watcher has read its tree: killed at once, it would hand its
    // orphans to init. Without it, the child goes when this process dies.
    if (plan.die_with_parent) ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died before this line shows as a new parent.
    if (::getppid() != parent) ::_exit(127);
    for (const FileActions::Action& action : plan.files.actions) {
        switch (action.kind) {
            case FileActions::Action::Kind::open: {
                int fd = ::open(action.path, action.flags);
                if (fd < 0) give_up();
                if (fd != action.fd) {
                    if (::dup2(fd, action.fd) < 0) give_up();
                    ::close(fd);
                }
                break;
            }
            case FileActions::Action::Kind::dup2:
                if (::dup2(action.source, action.fd) < 0) give_up();
                break;
            case FileActions::Action::Kind::chdir:
                if (::chdir(action.path) != 0) give_up();
                break;
        }
    }
    // Libraries open descriptors without close-on-exec (a resolver's or an
    // HTTP client's sockets); none of them is the child's business.
    ::close_range(3, ~0U, 0);
    // No handler of this process may run here; then nothing blocked.
    struct sigaction by_default {};
    by_default.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction current {};
        if (sig == SIGKILL || sig == SIGSTOP || ::sigaction(sig, nullptr, &current) != 0) continue;
        const bool handled =
            (current.sa_flags & SA_SIGINFO) != 0 || (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
        if (handled ||
            std::find(std::begin(default_signals), std::end(default_signals), sig) != std::end(default_signals))
            ::sigaction(sig, &by_default, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(plan.program.c_str(), plan.argv.data(), plan.environment.pointers.data());
    *failure = errno != 0 ? errno : EINVAL;
    ::_exit(127);
}

// Starts the child and closes the parent's copies of its ends and of its
// environment, whether or not it started. vfork rather than posix_spawn:
// no stack to map and unmap for every child, whose unmapping costs a TLB
// shootdown across every processor this process's threads ran on.
Result<pid_t> spawn_child(LaunchPlan& plan) {
    // Every signal blocked until the child has reset its dispositions: a
    // handler of this process must never run in the child, which shares its
    // memory.
    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t parent = ::getpid();
    volatile int failure = 0;
    const pid_t pid = ::vfork();
    if (pid == 0) run_child(plan, parent, &failure);
    const int started_errno = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    plan.child_ends.clear();
    plan.environment.wipe();
    if (pid < 0) return std::unexpected(os_error(started_errno));
    if (failure != 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(os_error(failure));
    }
    return pid;
}

// ---- supervise: feed the input, collect the output, enforce the limits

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

    ~Supervision() {
        on_stop_.reset();
        // The stop callback is gone by now, so a stop that asked for a
        // wake-up has written its count: read it, for this thread's next run.
        std::uint64_t count = 0;
        if (wake_fd_ >= 0 && command_.stop.stop_requested() && ::read(wake_fd_, &count, sizeof count) < 0) {
            // Nothing was written after all (or a run beside this one on the
            // same thread read it first): nothing to reset.
        }
    }
    Supervision(const Supervision&) = delete;
    Supervision& operator=(const Supervision&) = delete;

    // Before the first advance(); the object stays where it is from here on
    // (the stop callback points at it).
    void begin() {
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
    }

    // What is due before the next wait; true once the child has exited and
    // its output has drained.
    bool advance() {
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

    // The open output pipes first, in stream order, then the input pipe, the
    // child's exit and the stop signal, appended to `fds`.
    void watch(std::vector<pollfd>& fds) {
        first_index_ = fds.size();
        for (auto& stream : streams_)
            if (stream.fd && !quiet_) fds.push_back({stream.fd.get(), POLLIN, 0});
        input_index_ = fds.size();
        if (input_writer_) fds.push_back({input_writer_.get(), POLLOUT, 0});
        exit_index_ = fds.size();
        if (!exited_ && exit_fd_) fds.push_back({exit_fd_.get(), POLLIN, 0});
        if (phase_ == Phase::running && wake_fd_ >= 0) fds.push_back({wake_fd_, POLLIN, 0});
    }

    std::optional<Deadline> next_wake() const {
        std::optional<Deadline> wake;
        if (exited_) wake = drain_until_;
        else if (phase_ == Phase::running) wake = limit_;
        else if (phase_ == Phase::terminating) wake = kill_at_;
        if (!exited_ && !exit_fd_)
            wake = earliest(wake.value_or(Deadline::never()), Deadline::after(exit_poll_interval));
        if (quiet_) wake = earliest(wake.value_or(Deadline::never()), quiet_look_);
        return wake;
    }

    // What the wait found of the descriptors watch() added.
    void serve(const std::vector<pollfd>& fds) {
        std::size_t index = first_index_;
        for (auto& stream : streams_) {
            if (!stream.fd || quiet_) continue;
            if (fds[index++].revents != 0 && !read_available(stream, command_)) stream.fd.reset();
        }
        if (input_writer_ && fds[input_index_].revents != 0) feed_input();
        if (!exited_ && exit_fd_ && fds[exit_index_].revents != 0) exit_signalled_ = true;
    }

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
    static int stop_wake_fd() {
        thread_local OwnedFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        return wake.get();
    }

    // Reads every open stream; true when any of them had bytes.
    bool read_streams() {
        bool any = false;
        for (auto& stream : streams_) {
            if (!stream.fd) continue;
            const std::size_t before = stream.received;
            if (!read_available(stream, command_)) stream.fd.reset();
            any = any || stream.received != before;
        }
        return any;
    }

    bool child_exited() const {
        siginfo_t info{};
        // WNOWAIT leaves the child a zombie, which keeps its pid, and with it
        // the group id, from being reused until the group has been ended.
        return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
    }

    // A time limit or a stop asks the group to end, and the grace period
    // after that makes it. What left the group is killed at once, before
    // the group's end hands it on out of reach.
    void enforce_limits() {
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

    void end_leavers() {
        for (auto& process : end_escaped_descendants(pid_)) ended_leavers_.push_back(std::move(process));
    }

    void feed_input() {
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

// ---- reap

// Ends whatever the child left in its group (a background job still holding
// the pipes, or one that let them go), so nothing outlives the run, then
// collects the exit status.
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

}  // namespace

std::optional<std::filesystem::path> find_program(std::string_view name, const Environment& own) {
    return search_path(name, own_path(own));
}

std::optional<std::filesystem::path> find_program(std::string_view name) {
    return find_program(name, Environment::read_process());
}

ProcessRunner& real_process_runner() {
    static RealProcessRunner runner;
    return runner;
}

namespace {

// One child of a run: what it was started with, the guard that ends it
// whatever happens, and its supervision. Never moved once made: its streams
// write into `result`.
struct Launch {
    const Command* command = nullptr;
    ProcessOutput result;
    LaunchPlan plan;
    std::optional<ChildGuard> guard;
    // Lives until the child is reaped: the input pipe closes with it.
    std::optional<Supervision> supervision;
    // Set when the run ended before its child was supervised (a stop came
    // first, or it could not start), or when supervising it failed.
    std::optional<Result<ProcessOutput>> answer;
};

void start(Launch& launch, const Environment& own, SigpipeBlock* sigpipe_block) {
    const Command& command = *launch.command;
    if (command.stop.stop_requested()) {
        launch.result.cancelled = true;
        launch.answer = std::move(launch.result);
        return;
    }
    if (auto planned = plan_launch(command, own, launch.result, launch.plan); !planned) {
        launch.answer = std::unexpected(planned.error());
        return;
    }
    launch.plan.die_with_parent = !prepare_child_groups();
    auto pid = spawn_child(launch.plan);
    if (!pid) {
        launch.answer = std::unexpected(pid.error());
        return;
    }
    launch.guard.emplace(*pid);
    watch_child_group(*pid);
    launch.result.pid = *pid;
    if (command.on_start) command.on_start(*pid);
    launch.supervision.emplace(command, *pid, launch.plan, sigpipe_block, launch.result, launch.guard->ended_leavers);
    launch.supervision->begin();
}

// Starts every command's child, then waits for all of them on this thread.
std::vector<Result<ProcessOutput>> run_all(std::span<const Command> commands, const Environment& own) {
    // Feeding a child that closed its input early must fail with EPIPE, not
    // end this process. Only runs with input write to a child; the others
    // spare the two signal-mask changes.
    std::optional<SigpipeBlock> sigpipe_block;
    if (std::ranges::any_of(commands, [](const Command& command) {
            return command.standard_input.kind() == ProcessInput::Kind::bytes;
        }))
        sigpipe_block.emplace();
    std::vector<std::unique_ptr<Launch>> launches;
    launches.reserve(commands.size());
    std::vector<Supervision*> supervised;
    supervised.reserve(commands.size());
    for (const Command& command : commands) {
        auto& launch = *launches.emplace_back(std::make_unique<Launch>());
        launch.command = &command;
        start(launch, own, sigpipe_block ? &*sigpipe_block : nullptr);
        if (launch.supervision) supervised.push_back(&*launch.supervision);
    }
    if (auto watched = supervise(supervised); !watched) {
        for (auto& launch : launches)
            if (!launch->answer) launch->answer = std::unexpected(watched.error());
    }
    std::vector<Result<ProcessOutput>> answers;
    answers.reserve(commands.size());
    for (auto& launch : launches) {
        if (!launch->answer) {
            if (auto reaped = reap_child(*launch->command, *launch->guard, launch->plan.streams, launch->result);
                !reaped)
                launch->answer = std::unexpected(reaped.error());
            else launch->answer = std::move(launch->result);
        }
        answers.push_back(std::move(*launch->answer));
    }
    return answers;
}

}  // namespace

Result<ProcessOutput> RealProcessRunner::run(const Command& command) {
    return std::move(run_together(std::span<const Command>(&command, 1)).front());
}

std::vector<Result<ProcessOutput>> RealProcessRunner::run_together(std::span<const Command> commands) {
    if (own_) return run_all(commands, *own_);
    return run_all(commands, Environment::read_process());
}

std::vector<Result<ProcessOutput>> ProcessRunner::run_together(std::span<const Command> commands) {
    std::vector<Result<ProcessOutput>> answers;
    if (commands.empty()) return answers;
    // Every command but the last on the shared pool, the last on this thread.
    std::vector<TaskHandle<Result<ProcessOutput>>> others;
    others.reserve(commands.size() - 1);
    for (std::size_t i = 0; i + 1 < commands.size(); ++i)
        others.push_back(ThreadPool::shared().submit([this, &command = commands[i]] { return run(command); }));
    std::optional<Result<ProcessOutput>> last;
    try {
        last = run(commands.back());
    } catch (...) {
        for (auto& other : others) other.wait(Deadline::never());
        throw;
    }
    answers.reserve(commands.size());
    for (auto& other : others) answers.push_back(other.get());
    answers.push_back(std::move(*last));
    return answers;
}

}  // namespace installer_commons::base
