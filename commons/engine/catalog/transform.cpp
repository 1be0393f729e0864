#include "commons/engine/catalog/transform.h"

#include "commons/engine/catalog/bundle_catalog.h"
#include "commons/engine/catalog/transform_evaluation.h"
#include "commons/engine/catalog/transform_protocol.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace installer_commons::engine::catalog {
namespace {

namespace cel = platform::cel;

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
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
        if (!node->is_object()) *node = nlohmann::json::object();
        node = &(*node)[segments[i]];
    }
    if (!node->is_object()) *node = nlohmann::json::object();
    (*node)[segments.back()] = std::move(value);
}

// Whether the evaluator can bind `value`: it converts data nested at most
// `depth_left` deep, and the walk goes no deeper.
bool bindable(const nlohmann::json& value, std::size_t depth_left) {
    if (depth_left == 0 || value.is_discarded()) return false;
    if (!value.is_structured()) return true;
    for (const nlohmann::json& element : value)
        if (!bindable(element, depth_left - 1)) return false;
    return true;
}

std::string undeclared_message(std::string_view name) {
    return fmt::format(
        "references undeclared variable '{}' — only `data` is available (did you forget the `data.` prefix?)",
        catalog_excerpt(name));
}

// The issues of the entries of `transform`, checked in one evaluator.
std::vector<TransformIssue> check_entries(const TransformMap& transform) {
    const std::vector<std::string_view> expressions = expressions_of(transform);
    MapEvaluation evaluation = evaluate_map_apart(TransformMode::check, expressions, nlohmann::json::object(), {});
    std::vector<TransformIssue> issues;
    auto entry = transform.begin();
    if (evaluation.answer.bind_error)
        issues.push_back({"failed to bind CEL variable 'data': " + *evaluation.answer.bind_error, entry->first});
    for (const TransformEntryAnswer& answered : evaluation.answer.entries) {
        if (answered.stage == TransformStage::parse)
            issues.push_back({"invalid CEL: " + answered.error.message, entry->first});
        else if (answered.stage && answered.error.kind == cel::CelErrorKind::undeclared_reference)
            issues.push_back({undeclared_message(answered.error.name), entry->first});
        ++entry;
    }
    if (evaluation.failure)
        issues.push_back(
            {*evaluation.failure, entry != transform.end() ? std::optional<std::string>(entry->first) : std::nullopt});
    return issues;
}

// The error of a map whose evaluator ended before it was through, at the
// entry it was at (none: after the last).
base::Error unfinished_map_error(const std::string& failure, const TransformMap::value_type* entry,
                                 const TransformCall& call) {
    if (!entry)
        return base::Error(call.scope.empty() ? fmt::format("CEL transform failed to evaluate: {}", failure)
                                              : fmt::format("CEL transform '{}' failed to evaluate: {}",
                                                            catalog_excerpt(call.scope), failure));
    const std::string where =
        call.scope.empty()
            ? fmt::format("target '{}'", catalog_excerpt(entry->first))
            : fmt::format("transform '{}', target '{}'", catalog_excerpt(call.scope), catalog_excerpt(entry->first));
    return base::Error(
        fmt::format("CEL expression '{}' failed to evaluate: {} ({})", catalog_excerpt(entry->second), failure, where));
}

}  // namespace

std::optional<TransformIssue> compile_cel_expression(std::string_view target, std::string_view expression) {
    const TransformMap single{{std::string(target), std::string(expression)}};
    std::vector<TransformIssue> issues = check_entries(single);
    if (issues.empty()) return std::nullopt;
    return std::move(issues.front());
}

std::optional<std::vector<TransformIssue>> validate_transform_map(const TransformMap& transform) {
    if (transform.empty()) return std::vector<TransformIssue>{TransformIssue{"must not be an empty map", std::nullopt}};
    std::vector<TransformIssue> issues = check_entries(transform);
    if (issues.empty()) return std::nullopt;
    return issues;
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

base::Result<CelContext> bind_cel_data(const nlohmann::json& data) {
    if (!bindable(data, max_transform_json_depth))
        return base::fail(data.is_discarded()
                              ? "failed to bind CEL variable 'data': a discarded JSON value has no value form"
                              : "failed to bind CEL variable 'data': JSON value nested too deeply");
    return CelContext(data);
}

base::Result<nlohmann::json> apply_transform(const TransformMap& transform, const CelContext& context,
                                             nlohmann::json document, const TransformCall& call) {
    if (transform.empty()) return document;
    const std::vector<std::string_view> expressions = expressions_of(transform);
    MapEvaluation evaluation = evaluate_map_apart(TransformMode::apply, expressions, context.data(), call);
    if (evaluation.answer.bind_error)
        return base::fail("failed to bind CEL variable 'data': " + *evaluation.answer.bind_error);
    nlohmann::json output = std::move(document);
    auto entry = transform.begin();
    for (TransformEntryAnswer& answered : evaluation.answer.entries) {
        const auto& [target, expression] = *entry;
        if (answered.stage) {
            const std::string& message = answered.error.message;
            switch (*answered.stage) {
                case TransformStage::parse:
                    return base::fail(
                        fmt::format("invalid CEL expression '{}': {}", catalog_excerpt(expression), message));
                case TransformStage::evaluate:
                    return base::fail(fmt::format("CEL expression '{}' failed to evaluate: {}",
                                                  catalog_excerpt(expression), message));
                case TransformStage::convert:
                    return base::fail(fmt::format("CEL expression '{}' produced a non-JSON value: {}",
                                                  catalog_excerpt(expression), message));
            }
        }
        write_at_path(output, target, std::move(*answered.value));
        ++entry;
    }
    if (evaluation.failure)
        return std::unexpected(
            unfinished_map_error(*evaluation.failure, entry != transform.end() ? &*entry : nullptr, call));
    return output;
}

void collect_chart_refs(const BundleDeployer& module, std::vector<const Chart*>& charts) {
    for (const Chart& chart : module.charts) charts.push_back(&chart);
    for (const BundleDeployer& child : module.children) collect_chart_refs(child, charts);
}

base::Error unknown_value_provider_error(std::string_view provider_id, std::string_view chart_name) {
    return base::Error(fmt::format("Unknown value-provider '{}' on chart '{}'", catalog_excerpt(provider_id),
                                   catalog_excerpt(chart_name)));
}

}  // namespace installer_commons::engine::catalog
