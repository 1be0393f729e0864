/*
 * Runs a list of CEL expressions in a separate evaluator process and reports what came back.
 * evaluate_map_apart first settles whatever can refuse the run without a process, such as a stop,
 * a spent budget or an oversized request; then it runs the evaluator, charges the budget, decodes
 * the answer and names the cause of an early end. The result can carry answers and a failure
 * together, which lets the caller tell which expression was reached. Failures travel as text in
 * MapEvaluation, while an EvaluatorWatch, when given, receives a short outcome word and the peak
 * memory.
 */
#include "commons/engine/catalog/transform_evaluation.h"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "commons/base/debug_format.h"
#include "commons/base/secret_text.h"
#include "commons/base/separate_program.h"

namespace installer_commons::engine::catalog {
namespace {

// How much of an expression an error quotes: enough to find it in the
// catalog, never megabytes of it.
constexpr std::size_t quoted_expression_bytes = 100;

// What the evaluator's process says of the map, for the watch.
std::string_view process_outcome(base::SeparateEnd end) {
    // An answered run maps to "process_failed" as well, because this word is used only when the
    // run failed, and an answered run fails when its answer cannot be read or is cut short. The
    // one exception, too much memory, is overridden by the caller.
    switch (end) {
        case base::SeparateEnd::stopped: return "stopped";
        case base::SeparateEnd::timed_out: return "time_limit";
        case base::SeparateEnd::out_of_memory: return "memory_limit";
        case base::SeparateEnd::answer_too_large: return "size_limit";
        case base::SeparateEnd::answered:
        case base::SeparateEnd::not_started:
        case base::SeparateEnd::signalled:
        case base::SeparateEnd::failed: break;
    }
    return "process_failed";
}

// Meant for a run without a failure of its own. A bind error comes before the entries, and of
// several failed entries the first one gives the word.
std::string answered_outcome(const TransformAnswer& answer) {
    if (answer.bind_error) return "bind";
    for (const TransformEntryAnswer& entry : answer.entries)
        if (entry.failed()) return std::string(cel_error_kind_name(entry.error.kind));
    return "ok";
}

// Used when no process was started. The answer stays empty, so callers attach the reason to the
// first entry of the map.
MapEvaluation unevaluated(std::string why, std::string_view outcome, EvaluatorWatch* watch) {
    if (watch) watch->outcome = outcome;
    return MapEvaluation{{}, std::move(why)};
}

std::string budget_text(const EvaluationBudget& budget) {
    return fmt::format("the install's CEL evaluations take more than their total budget of {}",
                       base::limit_text(budget.total()));
}

}  // namespace

std::string catalog_excerpt(std::string_view text) { return base::sanitize_for_message(text, quoted_expression_bytes); }

// The views borrow the map's strings and follow its key order, by which apply_transform matches
// answers to entries.
std::vector<std::string_view> expressions_of(const TransformMap& map) {
    std::vector<std::string_view> expressions;
    expressions.reserve(map.size());
    for (const auto& [target, expression] : map) expressions.push_back(expression);
    return expressions;
}

MapEvaluation evaluate_map_apart(TransformMode mode, std::span<const std::string_view> expressions,
                                 const nlohmann::json& data, const TransformCall& call) {
    EvaluatorWatch* watch = call.watch;
    if (call.stop.stop_requested()) return unevaluated("evaluation was stopped", "stopped", watch);
    // The shorter of the map's limit and the budget's remainder applies, and budget_bounds records
    // which it was for the message. With a limit of 5 s and 2 s left, the run gets 2 s and a
    // timeout names the budget; when both are equal, the map's limit is named.
    std::chrono::milliseconds time_limit = call.time_limit;
    bool budget_bounds = false;
    if (call.budget) {
        const std::chrono::milliseconds left = call.budget->remaining();
        if (left <= std::chrono::milliseconds::zero())
            return unevaluated(budget_text(*call.budget), "budget_limit", watch);
        budget_bounds = left < time_limit;
        time_limit = std::min(time_limit, left);
    }
    const auto evaluator = base::find_separate_program(cel_evaluator_name);
    if (!evaluator)
        return unevaluated(fmt::format("the CEL evaluator '{}' is neither beside this program nor in its build tree",
                                       cel_evaluator_name),
                           "process_failed", watch);
    auto request = encode_transform_request(mode, expressions, data);
    if (!request)
        return unevaluated("the data cannot be sent to the evaluator: " + request.error(), "process_failed", watch);
    // Compared in bytes; the shift by 20 only turns the bound into megabytes for the message.
    if (request->size() > max_transform_request_bytes)
        return unevaluated(
            fmt::format("the expressions and their data take {} bytes, more than the evaluator reads ({} MB)",
                        request->size(), max_transform_request_bytes >> 20),
            "size_limit", watch);

    base::SeparateProgram program{*evaluator};
    if (watch) program.on_start = watch->on_start;
    base::SeparateRun run;
    run.request = std::move(*request);
    run.answer_limit = max_transform_answer_bytes;
    // The process is allowed the grace on top of the limit, which gives the evaluator's own time
    // bound the chance to end first with its own error.
    run.time_limit = time_limit + transform_time_limit_grace;
    run.stop = call.stop;
    const auto started = std::chrono::steady_clock::now();
    // Built before the run is moved away below, since it reads run.time_limit. Its deadline starts
    // counting before the process does, so it covers the run and the decoding of the answer
    // together.
    const base::ProtocolJsonWatch reading{call.stop, base::Deadline::after(*run.time_limit)};
    base::SeparateOutcome ran = base::run_separate_program(program, std::move(run));
    // An answer that comes after the stop or past the time limit is not
    // taken: it is read only for how far the evaluator got.
    if (ran.end == base::SeparateEnd::answered && call.stop.stop_requested()) ran.end = base::SeparateEnd::stopped;
    else if (ran.end == base::SeparateEnd::answered && reading.deadline.expired())
        ran.end = base::SeparateEnd::timed_out;
    // The charge is elapsed time around the process, however it ended; encoding the request and
    // decoding the answer are not counted.
    if (call.budget) call.budget->charge(std::chrono::steady_clock::now() - started);
    // A watch shared by several evaluations keeps the largest.
    if (watch) watch->peak_resident_bytes = std::max(watch->peak_resident_bytes, ran.peak_resident_bytes);

    MapEvaluation evaluation;
    // What was answered before the end is read whatever ended it: it says
    // which expression the evaluator was at.
    auto answer = decode_transform_answer(ran.answer, mode, expressions.size(), reading);
    // The raw answer can hold values computed from the provider data, so its buffer is overwritten
    // once it has been decoded. Doing this earlier would destroy the text that the decoder reads.
    base::wipe_memory(ran.answer.data(), ran.answer.size());
    // An unreadable answer leaves the entries empty, and the failure then falls on the first
    // entry.
    if (answer) evaluation.answer = std::move(*answer);
    const std::string memory_text =
        fmt::format("evaluation needs more memory than its cap of {} MB", base::separate_program_memory_cap >> 20);
    std::string_view failure_outcome = process_outcome(ran.end);
    // Works on the corrected end: an answer that came too late has already been turned into
    // stopped or timed_out above, so the answered case sees only timely ones.
    switch (ran.end) {
        case base::SeparateEnd::not_started:
            evaluation.failure = fmt::format("the CEL evaluator '{}' could not be started: {}",
                                             base::sanitize_for_message(evaluator->string()), ran.text);
            break;
        case base::SeparateEnd::stopped: evaluation.failure = "evaluation was stopped"; break;
        case base::SeparateEnd::timed_out:
            if (budget_bounds) {
                evaluation.failure = budget_text(*call.budget);
                failure_outcome = "budget_limit";
            } else {
                // Quotes the limit the caller set, without the grace that was added to it.
                evaluation.failure =
                    fmt::format("evaluation takes more than the time limit of {}", base::limit_text(call.time_limit));
            }
            break;
        case base::SeparateEnd::out_of_memory: evaluation.failure = memory_text; break;
        case base::SeparateEnd::answer_too_large:
            evaluation.failure = fmt::format("the evaluator's answer is larger than the {} bytes it may take",
                                             max_transform_answer_bytes);
            break;
        case base::SeparateEnd::signalled: evaluation.failure = "the evaluator was ended by " + ran.text; break;
        case base::SeparateEnd::failed:
            evaluation.failure = fmt::format("the evaluator ended with {} and no answer", ran.text);
            break;
        case base::SeparateEnd::answered:
            // Even a timely answer is refused when it cannot be decoded, when it stops before its
            // last line, or when the evaluator reports a peak above the memory cap. Entries
            // decoded before a cut stay in the result beside the failure.
            if (!answer) {
                evaluation.failure = "the evaluator's answer cannot be read: " + answer.error();
            } else if (!answer->through) {
                evaluation.failure = "the evaluator's answer cannot be read: it ends before its last line";
            } else if (answer->peak_resident_bytes > base::separate_program_memory_cap) {
                evaluation.failure = memory_text;
                failure_outcome = "memory_limit";
            }
            break;
    }
    if (watch) {
        // Two measurements are combined here, the one taken from outside the process and the
        // evaluator's own report, and the larger is kept.
        watch->peak_resident_bytes = std::max(watch->peak_resident_bytes, evaluation.answer.peak_resident_bytes);
        // A failure of the run outranks the errors of single entries, which are consulted only
        // when the run itself went through.
        watch->outcome = evaluation.failure ? std::string(failure_outcome) : answered_outcome(evaluation.answer);
    }
    return evaluation;
}

}  // namespace installer_commons::engine::catalog
