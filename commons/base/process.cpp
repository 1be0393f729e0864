#include "commons/base/process.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <span>

#include "commons/base/child_environment.h"
#include "commons/base/child_groups.h"
#include "commons/base/child_launch.h"
#include "commons/base/child_supervision.h"
#include "commons/base/concurrency.h"
#include "commons/base/environment.h"
#include "commons/base/sigpipe_block.h"

// The real runner's parts, where a reader looks for them: the program and the
// environment a child starts with (child_environment), its start
// (child_launch), and watching it until it is reaped (child_supervision).

namespace installer_commons::base {

using child::ChildGuard;
using child::LaunchPlan;
using child::Supervision;

std::optional<std::filesystem::path> find_program(std::string_view name, const Environment& own) {
    return child::search_path(name, child::own_path(own));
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
    if (auto planned = child::plan_launch(command, own, launch.result, launch.plan); !planned) {
        launch.answer = std::unexpected(planned.error());
        return;
    }
    launch.plan.die_with_parent = !prepare_child_groups();
    auto pid = child::spawn_child(launch.plan);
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
    if (auto watched = child::supervise(supervised); !watched) {
        for (auto& launch : launches)
            if (!launch->answer) launch->answer = std::unexpected(watched.error());
    }
    std::vector<Result<ProcessOutput>> answers;
    answers.reserve(commands.size());
    for (auto& launch : launches) {
        if (!launch->answer) {
            if (auto reaped = child::reap_child(*launch->command, *launch->guard, launch->plan.streams, launch->result);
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
