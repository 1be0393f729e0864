// The `install` command run again after a completed installation, every
// step complete and unchanged: the machines and the cluster installation do
// not apply, the credentials step fetches and checks the same kubeconfig, and
// the Bundle step finds every release deployed as it should be.
//
// The figure that counts is the installer's own CPU time (user + system of
// the installer process, its children excluded), which does not depend on
// how loaded the machine is. The machines (throwaway sshd servers) and the
// stand-in API server run in a process of their own (this program started
// again with --world), so none of their work is counted. Wall figures are
// shown beside it: the whole call, the time during which at least one
// stand-in helm or kubectl ran (taken at the process-runner seam, so process
// start-up counts as tool time), and the rest.
//
// The CPU figure is split in two: what the installer's threads spent inside
// the process runner (preparing, starting, watching and reaping the tools)
// and the rest. Beside them stands what starting the last rerun's tool runs
// costs a bare loop of vfork, exec and wait in this process: the price the
// kernel asks for those children on this machine, which no runner goes below
// and which grows with the number of modules (four helm runs each). The line
// before the last reads "rerun cpu ms outside the runner/in it/the same tool
// runs bare: 10=<a>/<b>/<c> 100=<a>/<b>/<c>" (medians).
//
//   install_rerun_bench [--reruns=N] [modules...]   (default 5 reruns of 10
//   and of 100 modules)
//
// Targets: median rerun CPU at most 100 ms with 10 modules and 300 ms with
// 100, the 100-module figure at most three times the 10-module one. The last
// line reads "rerun cpu ms: 10=<n> 100=<n>" (medians).

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "commons/base/clock.h"
#include "commons/base/environment.h"
#include "commons/base/heap_policy.h"
#include "commons/base/mutex.h"
#include "commons/base/process.h"
#include "commons/engine/bundle/bundle_run.h"
#include "commons/engine/bundle/helm_chart_source.h"
#include "commons/engine/install_command.h"
#include "commons/engine/installer_builder.h"
#include "commons/engine/shared_installer.h"
#include "tests/support/install_world.h"

extern char** environ;

using namespace installer_commons;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

// CPU time of the calling thread so far.
Clock::duration thread_cpu() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// A tool run as the installer asked for it, to be started again bare.
struct ToolCall {
    std::string program;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
};
// Tool runs started at once by one call of the runner.
using ToolGroup = std::vector<ToolCall>;

// What the tool runs of one install took.
struct ToolTime {
    Clock::duration wall{};  // during which at least one tool ran
    Clock::duration cpu{};   // this process's, spent in the runner: starting, watching and reaping the tools
    int runs = 0;
    std::vector<ToolGroup> calls;
};

// The real runner, with the wall time during which any of its children ran
// and the CPU time the installer's threads spent in it.
class TimedRunner final : public base::ProcessRunner {
public:
    base::Result<base::ProcessOutput> run(const base::Command& command) override {
        const auto cpu_before = started(std::span(&command, 1));
        auto output = base::real_process_runner().run(command);
        ended(cpu_before);
        return output;
    }

    std::vector<base::Result<base::ProcessOutput>> run_together(std::span<const base::Command> commands) override {
        const auto cpu_before = started(commands);
        auto outputs = base::real_process_runner().run_together(commands);
        ended(cpu_before);
        return outputs;
    }

    // Tool time and runs since the last call.
    ToolTime take() {
        base::MutexLock lock(mutex_);
        return std::exchange(taken_, ToolTime{});
    }

private:
    Clock::duration started(std::span<const base::Command> commands) {
        {
            base::MutexLock lock(mutex_);
            if (running_++ == 0) busy_since_ = Clock::now();
            taken_.runs += static_cast<int>(commands.size());
            // Copied before the runner's clock starts: the copies (a few
            // microseconds a run) count outside it, in the total.
            ToolGroup& group = taken_.calls.emplace_back();
            for (const base::Command& command : commands) group.push_back({command.program, command.args, command.env});
        }
        return thread_cpu();
    }
    void ended(Clock::duration cpu_before) {
        const auto cpu = thread_cpu() - cpu_before;
        base::MutexLock lock(mutex_);
        taken_.cpu += cpu;
        if (--running_ == 0) taken_.wall += Clock::now() - busy_since_;
    }

    base::Mutex mutex_;
    int running_ INSTALLER_GUARDED_BY(mutex_) = 0;
    Clock::time_point busy_since_ INSTALLER_GUARDED_BY(mutex_);
    ToolTime taken_ INSTALLER_GUARDED_BY(mutex_);
};

class NoEvents final : public engine::EventEmitter {
public:
    base::Status emit(std::string_view, std::string_view) override { return {}; }
};

double ms(Clock::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

// User and system CPU time of this process so far, its children excluded.
// With the times, how often it slept (voluntary context switches) and was
// preempted: counts that, unlike the times, hardly depend on the load.
struct CpuTime {
    double user_ms = 0;
    double system_ms = 0;
    long sleeps = 0;
    long preempted = 0;
    double total() const { return user_ms + system_ms; }
};

CpuTime cpu_now() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto to_ms = [](const timeval& time) { return time.tv_sec * 1000.0 + time.tv_usec / 1000.0; };
    return {to_ms(usage.ru_utime), to_ms(usage.ru_stime), usage.ru_nvcsw, usage.ru_nivcsw};
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// ---- the same tool runs, started bare

int tool_runs(const std::vector<ToolGroup>& groups) {
    int runs = 0;
    for (const ToolGroup& group : groups) runs += static_cast<int>(group.size());
    return runs;
}

// A tool run ready to start: every pointer prepared before the clock runs.
struct PreparedCall {
    std::vector<std::string> texts;  // program path, arguments, then NAME=value
    std::vector<char*> argv;
    std::vector<char*> envp;
};

// The child's environment is this process's start-up one with the call's
// own variables over it.
std::optional<PreparedCall> prepare(const ToolCall& call, const base::Environment& inherited) {
    auto program = base::find_program(call.program);
    if (!program) return std::nullopt;
    PreparedCall prepared;
    prepared.texts.push_back(program->string());
    prepared.texts.insert(prepared.texts.end(), call.args.begin(), call.args.end());
    const std::size_t arguments = prepared.texts.size();
    std::map<std::string, std::string> environment;
    for (const auto& [name, value] : inherited.variables()) environment.emplace(name, value.expose());
    for (const auto& [name, value] : call.env) environment.insert_or_assign(name, value);
    for (const auto& [name, value] : environment) prepared.texts.push_back(name + "=" + value);
    for (std::size_t i = 0; i < prepared.texts.size(); ++i)
        (i < arguments ? prepared.argv : prepared.envp).push_back(prepared.texts[i].data());
    prepared.argv.push_back(nullptr);
    prepared.envp.push_back(nullptr);
    return prepared;
}

// In a function of its own, so that no variable of the caller lives across
// the vfork.
__attribute__((noinline)) pid_t start_bare(const PreparedCall& call, int out, int err) {
    const pid_t pid = ::vfork();
    if (pid == 0) {
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::execve(call.argv[0], call.argv.data(), call.envp.data());
        ::_exit(127);
    }
    return pid;
}

// The installer's CPU in the runner set beside the least any program pays
// for the same children: each group of tool runs started at once with vfork
// and exec, both outputs into pipes read as they come, each child reaped
// through a process descriptor. No process group, limits or environment
// filtering: what this costs is the kernel's price for starting and ending
// the tools on this machine. Milliseconds of this process's CPU.
std::optional<double> bare_starts_ms(const std::vector<ToolGroup>& groups) {
    const auto inherited = std::make_shared<const base::Environment>(base::Environment::read_process());
    std::vector<std::vector<PreparedCall>> prepared;
    for (const ToolGroup& group : groups) {
        auto& calls = prepared.emplace_back();
        for (const ToolCall& call : group) {
            auto ready = prepare(call, *inherited);
            if (!ready) return std::nullopt;
            calls.push_back(std::move(*ready));
        }
    }
    struct Child {
        pid_t pid = -1;
        int exit_fd = -1;
        int outputs[2] = {-1, -1};
    };
    const auto before = cpu_now();
    for (auto& calls : prepared) {
        std::vector<Child> children(calls.size());
        for (std::size_t i = 0; i < calls.size(); ++i) {
            int out[2], err[2];
            if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return std::nullopt;
            const pid_t pid = start_bare(calls[i], out[1], err[1]);
            ::close(out[1]);
            ::close(err[1]);
            children[i] = {pid, static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)), {out[0], err[0]}};
        }
        for (Child& child : children) {
            char buffer[16384];
            int open_outputs = 2;
            while (open_outputs > 0) {
                pollfd fds[2] = {{child.outputs[0], POLLIN, 0}, {child.outputs[1], POLLIN, 0}};
                ::poll(fds, 2, -1);
                for (int k = 0; k < 2; ++k) {
                    if (child.outputs[k] < 0 || fds[k].revents == 0) continue;
                    if (::read(child.outputs[k], buffer, sizeof buffer) <= 0) {
                        ::close(child.outputs[k]);
                        child.outputs[k] = -1;
                        --open_outputs;
                    }
                }
            }
            pollfd exited{child.exit_fd, POLLIN, 0};
            ::poll(&exited, 1, -1);
            int status = 0;
            ::waitpid(child.pid, &status, 0);
            ::close(child.exit_fd);
        }
    }
    return cpu_now().total() - before.total();
}

// ---- the world, in a process of its own

// Starts the world, writes what the installer needs of it as one JSON line
// on standard output, and keeps it up until standard input ends.
int serve_world(int modules) {
    auto world = installer_tests::InstallWorld::start(modules);
    if (!world) {
        fmt::print(stderr, "cannot set up: {}\n", world.error().chained_text());
        return 1;
    }
    json environment = json::object();
    for (const auto& [name, value] : (*world)->environment()) environment[name] = value;
    fmt::print("{}\n", json{{"request", (*world)->request()},
                            {"environment", environment},
                            {"removed", installer_tests::InstallWorld::removed_environment()}}
                           .dump());
    std::fflush(stdout);
    char buffer[64];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    return 0;
}

// The environment this program started with: each world process gets it,
// not the one an earlier world's installer left behind (its TMPDIR is gone
// with that world).
std::vector<std::string>& started_environment() {
    static std::vector<std::string> variables = [] {
        std::vector<std::string> copy;
        for (char** variable = environ; *variable; ++variable) copy.emplace_back(*variable);
        return copy;
    }();
    return variables;
}

// This program again with --world, its standard input and output on pipes.
class WorldProcess {
public:
    static std::unique_ptr<WorldProcess> start(int modules) {
        int to_world[2], from_world[2];
        if (::pipe2(to_world, O_CLOEXEC) != 0 || ::pipe2(from_world, O_CLOEXEC) != 0) return nullptr;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to_world[0], 0);
        posix_spawn_file_actions_adddup2(&actions, from_world[1], 1);
        std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        std::string option = "--world=" + std::to_string(modules);
        char* argv[] = {self.data(), option.data(), nullptr};
        pid_t pid = -1;
        std::vector<char*> environment;
        for (std::string& variable : started_environment()) environment.push_back(variable.data());
        environment.push_back(nullptr);
        int spawned = ::posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, environment.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(to_world[0]);
        ::close(from_world[1]);
        if (spawned != 0) {
            ::close(to_world[1]);
            ::close(from_world[0]);
            return nullptr;
        }
        auto world = std::unique_ptr<WorldProcess>(new WorldProcess(pid, to_world[1]));
        std::string line;
        char c = 0;
        while (::read(from_world[0], &c, 1) == 1 && c != '\n') line.push_back(c);
        ::close(from_world[0]);
        world->description_ = json::parse(line, nullptr, false);
        if (!world->description_.is_object()) return nullptr;
        return world;
    }

    ~WorldProcess() {
        ::close(input_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }

    const json& request() const { return description_["request"]; }

    // The world's environment for this process, as an installer started in
    // that world would have it.
    void enter() const {
        for (const auto& [name, value] : description_["environment"].items())
            ::setenv(name.c_str(), value.get<std::string>().c_str(), 1);
        for (const auto& name : description_["removed"]) ::unsetenv(name.get<std::string>().c_str());
    }

private:
    WorldProcess(pid_t pid, int input) : pid_(pid), input_(input) {}
    pid_t pid_;
    int input_;
    json description_;
};

// ---- the installer, in this process

struct Rerun {
    double cpu_ms = 0;
    double runner_cpu_ms = 0;  // of cpu_ms, spent in the process runner
    double wall_ms = 0;
};

struct Measured {
    std::vector<Rerun> reruns;
    // The last rerun's tool runs started bare, a few times.
    std::vector<double> bare_ms;
};

constexpr int bare_replays = 3;

std::optional<Measured> measure(int modules, int reruns) {
    // As the program does at start.
    base::keep_freed_heap_memory();
    auto world = WorldProcess::start(modules);
    if (!world) {
        fmt::print(stderr, "cannot start the world of {} modules\n", modules);
        return std::nullopt;
    }
    world->enter();
    TimedRunner runner;

    engine::InstallerBuilder builder;
    builder.config = config::Config{};
    // As the program does at start, once the world's variables are in place.
    const base::Environment environment = base::Environment::read_process();
    builder.environment = environment;
    builder.executor_options.bundle_run = [&runner](const engine::catalog::Bundle& catalog, engine::Context& context,
                                                    std::stop_token stop) {
        context.process_runner = &runner;
        return engine::bundle::run_bundle(catalog, context, std::move(stop));
    };
    auto built = std::move(builder).build();
    if (!built) {
        fmt::print(stderr, "cannot build the installer: {}\n", built.error().report_text());
        return std::nullopt;
    }
    engine::SharedInstaller installer(std::move(*built));
    engine::bundle::HelmChartSource charts(&runner);
    engine::InstallServices services{installer, std::make_shared<NoEvents>(), charts, base::real_clock()};

    std::vector<ToolGroup> last_calls;
    auto once = [&](const char* what) -> std::optional<Rerun> {
        runner.take();
        const auto cpu_before = cpu_now();
        const auto start = Clock::now();
        auto answer = engine::install(world->request(), environment, services);
        const auto total = Clock::now() - start;
        const auto cpu_after = cpu_now();
        if (!answer) {
            fmt::print(stderr, "{} failed: {}\n", what, answer.error());
            return std::nullopt;
        }
        ToolTime tools = runner.take();
        last_calls = std::move(tools.calls);
        const double user = cpu_after.user_ms - cpu_before.user_ms;
        const double system = cpu_after.system_ms - cpu_before.system_ms;
        fmt::print(
            "  {:<6} cpu {:7.1f} ms (user {:6.1f}, system {:6.1f}; {} sleeps, {} preempted; {:6.1f} in the runner); "
            "wall {:8.1f} ms, {:3} tool runs {:8.1f} ms, the rest {:7.1f} ms\n",
            what, user + system, user, system, cpu_after.sleeps - cpu_before.sleeps,
            cpu_after.preempted - cpu_before.preempted, ms(tools.cpu), ms(total), tools.runs, ms(tools.wall),
            ms(total - tools.wall));
        return Rerun{user + system, ms(tools.cpu), ms(total - tools.wall)};
    };

    fmt::print("{} modules\n", modules);
    if (!once("first")) return std::nullopt;
    Measured measured;
    for (int i = 0; i < reruns; ++i) {
        auto rerun = once("rerun");
        if (!rerun) return std::nullopt;
        measured.reruns.push_back(*rerun);
    }
    for (int i = 0; i < bare_replays; ++i) {
        auto bare = bare_starts_ms(last_calls);
        if (!bare) {
            fmt::print(stderr, "cannot start the tool runs bare\n");
            return std::nullopt;
        }
        fmt::print("  bare   cpu {:7.1f} ms for the last rerun's {} tool runs, started bare\n", *bare,
                   tool_runs(last_calls));
        measured.bare_ms.push_back(*bare);
    }
    return measured;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> sizes;
    int reruns = 5;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.starts_with("--world=")) return serve_world(std::atoi(arg.c_str() + 8));
        if (arg.starts_with("--reruns=")) reruns = std::max(1, std::atoi(arg.c_str() + 9));
        else sizes.push_back(std::atoi(arg.c_str()));
    }
    if (sizes.empty()) sizes = {10, 100};
    started_environment();
    std::string medians, split;
    for (int modules : sizes) {
        auto measured = measure(modules, reruns);
        if (!measured) return 1;
        std::vector<double> cpu, runner_cpu, outside_cpu, wall;
        for (const Rerun& rerun : measured->reruns) {
            cpu.push_back(rerun.cpu_ms);
            runner_cpu.push_back(rerun.runner_cpu_ms);
            outside_cpu.push_back(rerun.cpu_ms - rerun.runner_cpu_ms);
            wall.push_back(rerun.wall_ms);
        }
        fmt::print(
            "  rerun median: cpu {:.1f} ms (best {:.1f}; in the runner {:.1f}, outside it {:.1f}), wall outside the "
            "tools {:.1f} ms\n",
            median(cpu), *std::min_element(cpu.begin(), cpu.end()), median(runner_cpu), median(outside_cpu),
            median(wall));
        medians += fmt::format("{}{}={:.0f}", medians.empty() ? "" : " ", modules, median(cpu));
        split += fmt::format("{}{}={:.0f}/{:.0f}/{:.0f}", split.empty() ? "" : " ", modules, median(outside_cpu),
                             median(runner_cpu), median(measured->bare_ms));
    }
    std::ifstream load("/proc/loadavg");
    std::string one, five, fifteen;
    load >> one >> five >> fifteen;
    fmt::print("load average: {} {} {}\n", one, five, fifteen);
    fmt::print("rerun cpu ms outside the runner/in it/the same tool runs bare: {}\n", split);
    fmt::print("rerun cpu ms: {}\n", medians);
    return 0;
}
