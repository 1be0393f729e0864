/*
 * Checks maps of CEL expressions and merges their results into JSON documents. Provider data first
 * passes bind_cel_data, which refuses what cannot be bound and wraps the rest in a CelContext;
 * apply_transform then hands data and expressions to evaluate_map_apart and writes the answers at
 * their dotted targets. The static check takes the same route in check mode, over an empty object,
 * and turns answers into issues. Both routes pair answers with map entries purely by position, so
 * expressions must be sent in the order in which the maps are walked afterwards.
 */
#include "commons/engine/catalog/transform.h"

#include "commons/engine/catalog/bundle_catalog.h"
#include "commons/engine/catalog/transform_evaluation.h"
#include "commons/engine/catalog/transform_protocol.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace installer_commons::engine::catalog {
namespace {

namespace cel = platform::cel;

// The result holds at least one segment: an empty target gives one empty string, and "a." gives
// "a" and an empty one. After a trailing dot, start equals the target's length, where find reports
// npos and substr yields an empty view rather than throwing.
std::vector<std::string> split_target(std::string_view target) {
    std::vector<std::string> segments;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = target.find('.', start);
        if (dot == std::string_view::npos) {
            segments.emplace_back(target.substr(start));
            return segments;
        }
        segments.emplace_back(target.substr(start, dot - start));
        start = dot + 1;
    }
}

// Existing objects on the path keep their other members; anything else on
// the path, the root included, is replaced by an object.
void write_at_path(nlohmann::json& root, std::string_view target, nlohmann::json value) {
    const std::vector<std::string> segments = split_target(target);
    nlohmann::json* node = &root;
    // A missing key is created as null by operator[] and becomes an object on the next turn.
    // Writing 1 at "a.b" turns {"a":{"c":2}} into {"a":{"b":1,"c":2}}, while {"a":5} loses its 5
    // and becomes {"a":{"b":1}}.
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
        if (!node->is_object()) *node = nlohmann::json::object();
        node = &(*node)[segments[i]];
    }
    // The loop checks a node before stepping down from it, so the last parent is still unchecked
    // here. A target of one segment skips the loop, and this line then checks the root.
    if (!node->is_object()) *node = nlohmann::json::object();
    (*node)[segments.back()] = std::move(value);
}

// Whether the evaluator can bind `value`: it converts data nested at most
// `depth_left` deep, and the walk goes no deeper.
bool bindable(const nlohmann::json& value, std::size_t depth_left) {
    // A scalar uses up a level too: with two levels left, [1] passes, while [[1]] reaches its
    // number with none left and fails. Testing the depth before visiting children also bounds the
    // recursion itself.
    if (depth_left == 0 || value.is_discarded()) return false;
    if (!value.is_structured()) return true;
    for (const nlohmann::json& element : value)
        if (!bindable(element, depth_left - 1)) return false;
    return true;
}

// Where an entry sits, for its errors: " (transform '{scope}', target
// '{target}')", or the target alone for a map without a scope.
std::string entry_place(std::string_view target, const TransformCall& call) {
    return call.scope.empty()
               ? fmt::format(" (target '{}')", catalog_excerpt(target))
               : fmt::format(" (transform '{}', target '{}')", catalog_excerpt(call.scope), catalog_excerpt(target));
}

// The error of a map whose evaluator ended before it was through, at the
// entry it was at (none: after the last).
base::Error unfinished_map_error(const std::string& failure, const TransformMap::value_type* entry,
                                 const TransformCall& call) {
    // A null entry means that all entries were answered before the failure, so no expression can
    // be blamed and at most the scope is named.
    if (!entry)
        return base::Error(call.scope.empty() ? fmt::format("CEL transform failed to evaluate: {}", failure)
                                              : fmt::format("CEL transform '{}' failed to evaluate: {}",
                                                            catalog_excerpt(call.scope), failure));
    return base::Error(fmt::format("CEL expression '{}' failed to evaluate: {}{}", catalog_excerpt(entry->second),
                                   failure, entry_place(entry->first, call)));
}

// The error of an entry the evaluator answered with its own error.
base::Error answered_error(const TransformEntryAnswer& answered, const TransformMap::value_type& entry,
                           const TransformCall& call) {
    const std::string expression = catalog_excerpt(entry.second);
    const std::string& message = answered.error.message;
    const std::string place = entry_place(entry.first, call);
    // The stage must be set, as it is dereferenced unchecked; apply_transform calls this only
    // after testing it. The evaluate case leaves the switch for the shared return below.
    switch (*answered.stage) {
        case TransformStage::parse:
            return base::Error(fmt::format("invalid CEL expression '{}': {}{}", expression, message, place));
        case TransformStage::evaluate: break;
        case TransformStage::convert:
            return base::Error(
                fmt::format("CEL expression '{}' produced a non-JSON value: {}{}", expression, message, place));
    }
    return base::Error(fmt::format("CEL expression '{}' failed to evaluate: {}{}", expression, message, place));
}

}  // namespace

std::optional<TransformIssue> compile_cel_expression(std::string_view target, std::string_view expression) {
    const TransformMap single{{std::string(target), std::string(expression)}};
    // The check gives either nothing or a list with at least one issue, so front() needs no test
    // of its own.
    auto issues = validate_transform_map(single);
    if (!issues) return std::nullopt;
    return std::move(issues->front());
}

std::optional<std::vector<TransformIssue>> validate_transform_map(const TransformMap& transform) {
    const TransformMap* maps[] = {&transform};
    return std::move(validate_transform_maps(maps).front());
}

std::vector<std::optional<std::vector<TransformIssue>>> validate_transform_maps(
    std::span<const TransformMap* const> maps, std::stop_token stop) {
    // The entries of all maps are laid end to end, and next below counts through that list across
    // map borders. With maps of two and three entries and only three answers, the first map is
    // covered, the second map's first entry takes the third answer, its second entry gets the
    // failure and its third gets nothing.
    std::vector<std::string_view> expressions;
    for (const TransformMap* map : maps)
        for (const auto& [target, expression] : *map) expressions.push_back(expression);
    // Stays without answers or failure when all maps are empty, so that case starts no process.
    MapEvaluation evaluation;
    if (!expressions.empty())
        evaluation = evaluate_map_apart(TransformMode::check, expressions, nlohmann::json::object(),
                                        TransformCall{.stop = std::move(stop)});

    std::vector<std::optional<std::vector<TransformIssue>>> found(maps.size());
    const std::vector<TransformEntryAnswer>& answered = evaluation.answer.entries;
    std::size_t next = 0;
    // A bind error or an early end concerns the whole run, so this flag has it reported once
    // instead of at each remaining entry.
    bool failure_told = false;
    for (std::size_t i = 0; i < maps.size(); ++i) {
        std::vector<TransformIssue> issues;
        if (maps[i]->empty()) issues.push_back({"must not be an empty map", std::nullopt});
        for (const auto& [target, expression] : *maps[i]) {
            if (evaluation.answer.bind_error && next == 0 && !failure_told) {
                issues.push_back({"failed to bind CEL variable 'data': " + *evaluation.answer.bind_error, target});
                failure_told = true;
            }
            if (next < answered.size()) {
                // A failed stage is not yet an issue: check_issue_message may give no text, and
                // the entry then passes. next advances either way, to stay in step with the
                // entries.
                if (answered[next].stage)
                    if (auto message = check_issue_message(*answered[next].stage, answered[next].error))
                        issues.push_back({std::move(*message), target});
                ++next;
            } else if (evaluation.failure && !failure_told) {
                // The evaluator ended here: what follows goes unchecked.
                issues.push_back({*evaluation.failure, target});
                failure_told = true;
            }
        }
        // The run can also fail after the last expression was answered, for example when the
        // answer lacks its last line. No entry is left to carry that failure, so the last map gets
        // it without a target.
        if (evaluation.failure && !failure_told && next == expressions.size() && i + 1 == maps.size()) {
            issues.push_back({*evaluation.failure, std::nullopt});
            failure_told = true;
        }
        // A map without issues keeps nullopt rather than an empty list, which
        // compile_cel_expression relies on.
        if (!issues.empty()) found[i] = std::move(issues);
    }
    return found;
}

std::vector<config::ConfigError> transform_issues_to_config_errors(
    std::string_view scope, const std::optional<std::vector<TransformIssue>>& issues) {
    std::vector<config::ConfigError> errors;
    if (!issues) return errors;
    for (const TransformIssue& issue : *issues)
        errors.push_back(
            config::ConfigError::invalid_provider_transform(std::string(scope), issue.target, issue.message));
    return errors;
}

namespace {

base::Status check_bindable(const nlohmann::json& data) {
    if (!bindable(data, max_transform_json_depth))
        return base::fail(data.is_discarded()
                              ? "failed to bind CEL variable 'data': a discarded JSON value has no value form"
                              : "failed to bind CEL variable 'data': JSON value nested too deeply");
    return {};
}

}  // namespace

base::Result<CelContext> bind_cel_data(const nlohmann::json& data) {
    // Checking before the copy spares duplicating data that is going to be refused.
    if (auto checked = check_bindable(data); !checked) return std::unexpected(std::move(checked.error()));
    return CelContext(data);
}

base::Result<CelContext> bind_cel_data(nlohmann::json&& data) {
    // The check only reads the data, so a refused value is still whole in the caller's hands; it
    // is moved from only after passing.
    if (auto checked = check_bindable(data); !checked) return std::unexpected(std::move(checked.error()));
    return CelContext(std::move(data));
}

std::chrono::milliseconds EvaluationBudget::remaining() const {
    // The cast drops fractions of a millisecond: with a total of 60,000 ms, 59,999,600,000 ns
    // spent counts as 59,999 ms and leaves 1 ms. A run is charged in full even when it took more
    // than was left, hence the clamp to zero below.
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::nanoseconds(spent_nanoseconds_.load(std::memory_order_relaxed)));
    return spent >= total_ ? std::chrono::milliseconds::zero() : total_ - spent;
}

void EvaluationBudget::charge(std::chrono::nanoseconds spent) {
    // The atomic add keeps concurrent charges from losing each other. Relaxed order is enough
    // because no other data is published through this counter.
    spent_nanoseconds_.fetch_add(spent.count(), std::memory_order_relaxed);
}

base::Result<nlohmann::json> apply_transform(const TransformMap& transform, const CelContext& context,
                                             nlohmann::json document, const TransformCall& call) {
    if (transform.empty()) return document;
    // All targets are checked before the evaluator starts, so one that is too deep costs no
    // process.
    for (const auto& [target, expression] : transform)
        if (const std::size_t segments = target_segment_count(target); segments > max_target_segments)
            return base::fail(fmt::format("CEL transform target has {} segments, more than the {} values may nest{}",
                                          segments, max_target_segments, entry_place(target, call)));
    // These are views into the strings of transform, which must stay unchanged until the
    // evaluation returns.
    const std::vector<std::string_view> expressions = expressions_of(transform);
    MapEvaluation evaluation = evaluate_map_apart(TransformMode::apply, expressions, context.data(), call);
    if (evaluation.answer.bind_error)
        return base::fail("failed to bind CEL variable 'data': " + *evaluation.answer.bind_error);
    nlohmann::json output = std::move(document);
    // Advances together with the answers, which carry no target of their own. After the loop it
    // points at the first entry without an answer, or at the end.
    auto entry = transform.begin();
    for (TransformEntryAnswer& answered : evaluation.answer.entries) {
        const auto& [target, expression] = *entry;
        if (answered.stage) return std::unexpected(answered_error(answered, *entry, call));
        // Each segment adds one level around the value, so a value of depth 3 written at "a.b"
        // counts as 5.
        const std::size_t depth = target_segment_count(target) + answered.value_depth;
        if (depth > max_transform_json_depth)
            return base::fail(
                fmt::format("CEL expression '{}' gives a value that nests deeper than {} levels where "
                            "it is written{}",
                            catalog_excerpt(expression), max_transform_json_depth, entry_place(target, call)));
        // Ascending order puts "a" before "a.b", so the deeper target is written into the result
        // of the shorter one: if "a" gave an object, it gains or replaces the member b, and if it
        // gave 1, that 1 is replaced by an object.
        write_at_path(output, target, std::move(*answered.value));
        ++entry;
    }
    // Tested only after the loop, so that an answered entry's own error or a depth error is
    // returned in preference to the failure that ended the run.
    if (evaluation.failure)
        return std::unexpected(
            unfinished_map_error(*evaluation.failure, entry != transform.end() ? &*entry : nullptr, call));
    return output;
}

void collect_chart_refs(const BundleDeployer& module, std::vector<const Chart*>& charts) {
    // Appends without clearing charts. The pointers refer into the module tree itself, so they
    // hold only while that tree lives and its chart vectors are not changed.
    for (const Chart& chart : module.charts) charts.push_back(&chart);
    for (const BundleDeployer& child : module.children) collect_chart_refs(child, charts);
}

base::Error unknown_value_provider_error(std::string_view provider_id, std::string_view chart_name) {
    return base::Error(fmt::format("Unknown value-provider '{}' on chart '{}'", catalog_excerpt(provider_id),
                                   catalog_excerpt(chart_name)));
}

}  // namespace installer_commons::engine::catalog
