#include "commons/base/separate_program.h"

#include <string.h>
#include <unistd.h>

#include <fmt/core.h>

#include <atomic>
#include <memory>
#include <system_error>
#include <utility>

#include "commons/base/debug_format.h"
#include "commons/base/environment.h"
#include "commons/base/log.h"
#include "commons/base/process.h"

namespace installer_commons::base {
namespace {

constexpr std::string_view separate_program_log_target = "installer_commons::base::separate_program";

// What such a program writes on its standard error: a word on a bad
// request, a sanitizer's report.
constexpr std::size_t error_output_bytes = std::size_t{16} << 10;

const std::shared_ptr<const Environment>& empty_environment() {
    static const auto nothing = std::make_shared<const Environment>();
    return nothing;
}

// Set before main() by the object only test and benchmark programs link,
// read after: constant-initialized, so no order of initialization matters.
constinit std::atomic<const char*> build_tree_folder{nullptr};

}  // namespace

std::string signal_text(int signal) {
    const char* abbreviation = ::sigabbrev_np(signal);
    const char* description = ::sigdescr_np(signal);
    if (abbreviation == nullptr) return fmt::format("signal {}", signal);
    return fmt::format("signal SIG{} ({})", abbreviation, description != nullptr ? description : "");
}

SeparateOutcome run_separate_program(const SeparateProgram& program, SeparateRun run) {
    Command command;
    command.program = program.path.string();
    command.working_dir = "/";
    command.standard_input = ProcessInput::bytes(std::move(run.request));
    command.standard_output_limit = run.answer_limit;
    command.standard_error_limit = error_output_bytes;
    // The answer is read as it comes: a program whose answer fills its pipe
    // would otherwise wait for the next look at it.
    command.on_line = [](OutputStream, std::string_view) {};
    command.time_limit = run.time_limit;
    // The program keeps nothing that a clean end would save.
    command.kill_grace = std::chrono::nanoseconds(0);
    command.stop = std::move(run.stop);
    // Where the program cannot cap its own address space, and for the peak a
    // benchmark reports.
    command.resident_limit = separate_program_memory_cap;
    command.on_start = program.on_start;

    SeparateOutcome outcome;
    RealProcessRunner runner(empty_environment());
    auto ran = runner.run(command);
    if (!ran) {
        outcome.end = SeparateEnd::not_started;
        outcome.text = ran.error().message();
        return outcome;
    }
    ProcessOutput& output = *ran;
    outcome.peak_resident_bytes = output.peak_resident_bytes;
    outcome.answer = std::move(output.standard_output);
    if (output.cancelled) {
        outcome.end = SeparateEnd::stopped;
    } else if (output.timed_out) {
        outcome.end = SeparateEnd::timed_out;
    } else if (output.over_resident_limit || output.exit_code == separate_program_out_of_memory_exit) {
        outcome.end = SeparateEnd::out_of_memory;
    } else if (output.standard_output_dropped > 0) {
        outcome.end = SeparateEnd::answer_too_large;
    } else if (output.signal) {
        outcome.end = SeparateEnd::signalled;
        outcome.text = signal_text(*output.signal);
    } else if (output.exit_code != 0) {
        outcome.end = SeparateEnd::failed;
        outcome.text = fmt::format("exit code {}", output.exit_code.value_or(-1));
    } else {
        outcome.end = SeparateEnd::answered;
    }
    if (!output.standard_error.empty() && output.exit_code != 0)
        log::warn(separate_program_log_target, "The last words of '{}': {}",
                  sanitize_for_message(program.path.string()),
                  sanitize_for_message(output.standard_error, error_output_bytes));
    return outcome;
}

std::optional<std::filesystem::path> find_separate_program(std::string_view name) {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
        std::filesystem::path beside = self.parent_path() / name;
        if (::access(beside.c_str(), X_OK) == 0) return beside;
    }
    if (const char* folder = build_tree_folder.load(std::memory_order_acquire)) {
        std::filesystem::path built = std::filesystem::path(folder) / name;
        if (::access(built.c_str(), X_OK) == 0) return built;
    }
    return std::nullopt;
}

void register_separate_program_folder(const char* folder) {
    build_tree_folder.store(folder, std::memory_order_release);
}

const char* registered_separate_program_folder() { return build_tree_folder.load(std::memory_order_acquire); }

}  // namespace installer_commons::base
