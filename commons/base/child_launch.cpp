#include "commons/base/child_launch.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <system_error>

#include "commons/base/os_error.h"
#include "commons/base/sanitizers.h"

namespace installer_commons::base::child {
namespace {

Result<std::array<OwnedFd, 2>> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
    return std::array<OwnedFd, 2>{OwnedFd(fds[0]), OwnedFd(fds[1])};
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

}  // namespace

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

Result<pid_t> spawn_child(LaunchPlan& plan) {
    // Every signal blocked until the child has reset its dispositions: a
    // handler of this process must never run in the child, which shares its
    // memory.
    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t parent = ::getpid();
    volatile int failure = 0;
    // Where vfork is a fork (under ThreadSanitizer) this thread would go on
    // before the child runs its program, and a look at the child's memory in
    // that time reads this process's high-water mark, which the fork copied:
    // a child with a small resident limit was killed as over it. The pipe's
    // ends close when the child runs its program (or dies), so reading to
    // its end waits as vfork does.
    std::array<OwnedFd, 2> exec_seen{};
    if constexpr (thread_sanitized) {
        if (auto ends = make_pipe()) exec_seen = std::move(*ends);
    }
    const pid_t pid = ::vfork();
    if (pid == 0) run_child(plan, parent, &failure);
    const int started_errno = errno;
    if (exec_seen[1] && pid > 0) {
        exec_seen[1].reset();
        char byte;
        ssize_t n;
        do n = ::read(exec_seen[0].get(), &byte, 1);
        while (n < 0 && errno == EINTR);
    }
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
    // Every signal of a time limit or a stop goes to the child's group. The
    // child makes it first thing, and vfork holds this thread until the child
    // runs its program; but where vfork is a fork (under ThreadSanitizer) this
    // thread goes on at once, and a stop sent before the child has run a line
    // finds no group: the child would run on, bounded by nothing. Made from
    // both sides, the group stands whichever side comes first (once the child
    // runs its program, this call fails, as it made the group before).
    ::setpgid(pid, pid);
    return pid;
}

}  // namespace installer_commons::base::child
