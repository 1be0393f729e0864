#include "commons/platform/templating/separate_rendering.h"

#include <string.h>
#include <unistd.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <utility>

#include "commons/base/debug_format.h"
#include "commons/base/environment.h"
#include "commons/base/log.h"
#include "commons/base/process.h"
#include "commons/platform/templating/renderer_protocol.h"

namespace installer_commons::platform::templating {
namespace {

constexpr std::string_view separate_rendering_log_target =
    "installer_commons::platform::templating::separate_rendering";

// What the renderer writes on its standard error: a word on a bad request, a
// sanitizer's report.
constexpr std::size_t renderer_error_output_bytes = std::size_t{16} << 10;

std::string limit_text(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0) return fmt::format("{} s", limit.count() / 1000);
    return fmt::format("{} ms", limit.count());
}

std::string signal_text(int signal) {
    const char* abbreviation = ::sigabbrev_np(signal);
    const char* description = ::sigdescr_np(signal);
    if (abbreviation == nullptr) return fmt::format("signal {}", signal);
    return fmt::format("signal SIG{} ({})", abbreviation, description != nullptr ? description : "");
}

const std::shared_ptr<const base::Environment>& empty_environment() {
    static const auto nothing = std::make_shared<const base::Environment>();
    return nothing;
}

}  // namespace

SeparateRenderingOutcome render_template_separately(std::string_view source, const std::string& name,
                                                    const nlohmann::json& context, const TemplateSettings& settings,
                                                    std::stop_token stop, const SeparateRendering& how) {
    SeparateRenderingOutcome outcome;
    auto failed = [&](TemplateErrorKind kind, std::string detail) {
        outcome.rendered = std::unexpected(TemplateError{kind, std::move(detail), name, 0});
        return std::move(outcome);
    };

    auto request = encode_request(source, name, context, settings);
    if (!request)
        return failed(TemplateErrorKind::invalid_operation,
                      "the template cannot be sent to its renderer: " + request.error());
    if (request->size() > max_request_bytes)
        return failed(TemplateErrorKind::size_limit,
                      fmt::format("the template and its names take {} bytes, more than its renderer reads ({} MB)",
                                  request->size(), max_request_bytes >> 20));

    base::Command command;
    command.program = how.renderer.string();
    command.working_dir = "/";
    command.standard_input = base::ProcessInput::bytes(*request);
    std::string().swap(*request);
    command.standard_output_limit = max_answer_bytes(settings);
    command.standard_error_limit = renderer_error_output_bytes;
    // The answer is read as it comes: a renderer whose answer fills its pipe
    // would otherwise wait for the next look at it.
    command.on_line = [](base::OutputStream, std::string_view) {};
    if (settings.time_limit) command.time_limit = *settings.time_limit + renderer_time_limit_grace;
    // The renderer keeps nothing that a clean end would save.
    command.kill_grace = std::chrono::nanoseconds(0);
    command.stop = std::move(stop);
    // Where the renderer cannot cap its own address space, and for the peak
    // a benchmark reports.
    command.resident_limit = renderer_memory_cap;
    command.on_start = how.on_start;

    base::RealProcessRunner runner(empty_environment());
    auto ran = runner.run(command);
    if (!ran)
        return failed(TemplateErrorKind::process_failed,
                      fmt::format("the template renderer '{}' could not be started: {}",
                                  base::sanitize_for_message(how.renderer.string()), ran.error().message()));
    const base::ProcessOutput& output = *ran;
    outcome.peak_resident_bytes = output.peak_resident_bytes;
    const std::string memory_text =
        fmt::format("rendering needs more memory than its cap of {} MB", renderer_memory_cap >> 20);
    if (output.cancelled) return failed(TemplateErrorKind::stopped, "rendering was stopped");
    if (output.timed_out)
        return failed(TemplateErrorKind::work_limit,
                      fmt::format("rendering takes more than the time limit of {}", limit_text(*settings.time_limit)));
    if (output.over_resident_limit || output.exit_code == renderer_out_of_memory_exit)
        return failed(TemplateErrorKind::memory_limit, memory_text);
    if (output.standard_output_dropped > 0)
        return failed(TemplateErrorKind::size_limit,
                      fmt::format("the renderer's answer is larger than the {} bytes it may take",
                                  command.standard_output_limit));
    if (!output.standard_error.empty() && output.exit_code != 0)
        base::log::warn(separate_rendering_log_target, "The template renderer's last words: {}",
                        base::sanitize_for_message(output.standard_error, renderer_error_output_bytes));
    if (output.signal)
        return failed(TemplateErrorKind::process_failed,
                      fmt::format("the renderer was ended by {}", signal_text(*output.signal)));
    if (output.exit_code != 0)
        return failed(TemplateErrorKind::process_failed,
                      fmt::format("the renderer ended with exit code {} and no answer", output.exit_code.value_or(-1)));
    auto answer = decode_answer(output.standard_output);
    if (!answer)
        return failed(TemplateErrorKind::process_failed,
                      "the renderer's answer cannot be read: " + base::sanitize_for_message(answer.error()));
    outcome.peak_resident_bytes = std::max(outcome.peak_resident_bytes, answer->peak_resident_bytes);
    if (outcome.peak_resident_bytes > renderer_memory_cap) return failed(TemplateErrorKind::memory_limit, memory_text);
    outcome.rendered = std::move(answer->rendered);
    return outcome;
}

}  // namespace installer_commons::platform::templating
