#include "commons/platform/templating/separate_rendering.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

#include "commons/base/debug_format.h"
#include "commons/platform/templating/renderer_protocol.h"

namespace installer_commons::platform::templating {
SeparateRenderingOutcome render_template_separately(std::string_view source, const std::string& name,
                                                    const nlohmann::json& context, const TemplateSettings& settings,
                                                    std::stop_token stop, const SeparateRendering& how) {
    auto request = encode_request(source, name, context, settings);
    // A request that cannot be encoded ends here, before a process is started, so the outcome
    // keeps its peak of 0 bytes.
    if (!request) {
        SeparateRenderingOutcome outcome;
        outcome.rendered =
            std::unexpected(TemplateError{TemplateErrorKind::invalid_operation,
                                          "the template cannot be sent to its renderer: " + request.error(), name, 0});
        return outcome;
    }
    return render_request_separately(std::move(*request), name, settings, std::move(stop), how);
}

SeparateRenderingOutcome render_request_separately(base::SecretText request, const std::string& name,
                                                   const TemplateSettings& settings, std::stop_token stop,
                                                   const SeparateRendering& how) {
    SeparateRenderingOutcome outcome;
    // Fills and moves out the shared outcome, so a call must be the last use of it. A peak already
    // stored goes along with the error.
    auto failed = [&](TemplateErrorKind kind, std::string detail) {
        outcome.rendered = std::unexpected(TemplateError{kind, std::move(detail), name, 0});
        return std::move(outcome);
    };
    if (request.size() > max_request_bytes)
        return failed(TemplateErrorKind::size_limit,
                      fmt::format("the template and its names take {} bytes, more than its renderer reads ({} MB)",
                                  request.size(), max_request_bytes >> 20));

    base::SeparateRun run;
    run.request = std::move(request);
    run.answer_limit = max_answer_bytes(settings);
    // With a limit of 200 ms the run gets 450 ms. Without one, run.time_limit stays as
    // constructed.
    if (settings.time_limit) run.time_limit = *settings.time_limit + renderer_time_limit_grace;
    run.stop = std::move(stop);
    base::SeparateOutcome ran = base::run_separate_program(how, std::move(run));
    outcome.peak_resident_bytes = ran.peak_resident_bytes;
    // Two paths below report this text. The shift turns bytes into MB: 268435456 >> 20 is 256.
    const std::string memory_text =
        fmt::format("rendering needs more memory than its cap of {} MB", renderer_memory_cap >> 20);
    switch (ran.end) {
        case base::SeparateEnd::not_started:
            return failed(TemplateErrorKind::process_failed,
                          fmt::format("the template renderer '{}' could not be started: {}",
                                      base::sanitize_for_message(how.path.string()), ran.text));
        case base::SeparateEnd::stopped: return failed(TemplateErrorKind::stopped, "rendering was stopped");
        case base::SeparateEnd::timed_out:
            // Reading the limit relies on timed_out being reported only for a run that had one.
            // The message names the caller's limit, without the grace added above.
            return failed(TemplateErrorKind::work_limit, fmt::format("rendering takes more than the time limit of {}",
                                                                     base::limit_text(*settings.time_limit)));
        case base::SeparateEnd::out_of_memory: return failed(TemplateErrorKind::memory_limit, memory_text);
        case base::SeparateEnd::answer_too_large:
            return failed(TemplateErrorKind::size_limit,
                          fmt::format("the renderer's answer is larger than the {} bytes it may take",
                                      max_answer_bytes(settings)));
        case base::SeparateEnd::signalled:
            return failed(TemplateErrorKind::process_failed, fmt::format("the renderer was ended by {}", ran.text));
        case base::SeparateEnd::failed:
            return failed(TemplateErrorKind::process_failed,
                          fmt::format("the renderer ended with {} and no answer", ran.text));
        case base::SeparateEnd::answered: break;
    }
    // The bound here is for the rendered text, while answer_limit held for the whole answer,
    // header included. An answer carrying an engine error also decodes successfully.
    auto answer = decode_answer(std::move(ran.answer), settings.max_output_bytes);
    if (!answer)
        return failed(TemplateErrorKind::process_failed,
                      "the renderer's answer cannot be read: " + base::sanitize_for_message(answer.error()));
    // Either side may have seen the higher peak: with 40 MB seen from outside and 45 MB reported
    // in the answer, 45 MB is kept.
    outcome.peak_resident_bytes = std::max(outcome.peak_resident_bytes, answer->peak_resident_bytes);
    // A readable answer, text or error, is dropped when the peak lies above the cap; a peak equal
    // to the cap passes.
    if (outcome.peak_resident_bytes > renderer_memory_cap) return failed(TemplateErrorKind::memory_limit, memory_text);
    outcome.rendered = std::move(answer->rendered);
    return outcome;
}

std::optional<std::filesystem::path> find_template_renderer() {
    return base::find_separate_program(template_renderer_name);
}

}  // namespace installer_commons::platform::templating
