#include "tests/support/spawned_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace installer_tests {

std::expected<pid_t, int> spawn_logged(std::vector<std::string> args, char* const* envp,
                                       const std::filesystem::path& log_path) {
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const std::string log = log_path.string();
    // The child's errno, should it not get as far as its program; the pipe
    // closes on a successful exec.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno);
    const pid_t parent = ::getpid();
    // fork rather than posix_spawn, which cannot ask for a parent-death
    // signal. The child makes only system calls on what is prepared above.
    const pid_t pid = ::fork();
    if (pid == 0) {
        auto give_up = [&report] {
            int error = errno;
            (void)!::write(report[1], &error, sizeof error);
            ::_exit(127);
        };
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent died before the line above: nobody is left to stop it.
        if (::getppid() != parent) ::_exit(127);
        int input = ::open("/dev/null", O_RDONLY);
        if (input < 0 || ::dup2(input, 0) < 0) give_up();
        int output = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (output < 0 || ::dup2(output, 1) < 0 || ::dup2(output, 2) < 0) give_up();
        if (input > 2) ::close(input);
        if (output > 2) ::close(output);
        ::execve(argv[0], argv.data(), envp);
        give_up();
    }
    const int fork_error = errno;
    ::close(report[1]);
    if (pid < 0) {
        ::close(report[0]);
        return std::unexpected(fork_error);
    }
    int error = 0;
    ssize_t got = 0;
    while ((got = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (got == static_cast<ssize_t>(sizeof error)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(error);
    }
    return pid;
}

bool has_exited(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == pid;
}

void stop_process(pid_t pid) {
    ::kill(pid, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace installer_tests
