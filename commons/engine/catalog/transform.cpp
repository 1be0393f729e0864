#include "commons/engine/catalog/transform.h"

#include "commons/engine/catalog/bundle_catalog.h"
#include "commons/platform/cel/expression.h"
#include "commons/platform/cel/json.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace installer_commons::engine::catalog {
namespace {

namespace cel = platform::cel;

constexpr std::size_t max_transform_json_bytes = std::size_t{64} << 20;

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

}  // namespace

std::optional<TransformIssue> compile_cel_expression(std::string_view target, std::string_view expression) {
    const auto issue = [&](std::string message) { return TransformIssue{std::move(message), std::string(target)}; };
    auto parsed = cel::Expression::parse(expression);
    if (!parsed) return issue("invalid CEL: " + parsed.error().message);
    auto context = bind_cel_data(nlohmann::json::object());
    if (!context) return issue(context.error().message());
    auto result = cel::evaluate(*parsed, *context);
    if (!result && result.error().kind == cel::CelErrorKind::undeclared_reference)
        return issue(
            fmt::format("references undeclared variable '{}' — only `data` is available (did you forget the "
                        "`data.` prefix?)",
                        result.error().name));
    return std::nullopt;
}

std::optional<std::vector<TransformIssue>> validate_transform_map(const TransformMap& transform) {
    if (transform.empty()) return std::vector<TransformIssue>{TransformIssue{"must not be an empty map", std::nullopt}};
    std::vector<TransformIssue> issues;
    for (const auto& [target, expression] : transform)
        if (auto issue = compile_cel_expression(target, expression)) issues.push_back(std::move(*issue));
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

base::Result<cel::Activation> bind_cel_data(const nlohmann::json& data) {
    auto value = cel::value_from_json(data);
    if (!value) return base::fail("failed to bind CEL variable 'data': " + value.error().message);
    return cel::Activation(std::move(*value));
}

base::Result<nlohmann::json> apply_transform(const TransformMap& transform, const cel::Activation& context,
                                             nlohmann::json document) {
    if (transform.empty()) return document;
    nlohmann::json output = std::move(document);
    // One bound for all entries together: each expression is bounded on its
    // own, but a map of many entries must not add up to unbounded memory.
    std::size_t json_budget = max_transform_json_bytes;
    for (const auto& [target, expression] : transform) {
        auto parsed = cel::Expression::parse(expression);
        if (!parsed)
            return base::fail(fmt::format("invalid CEL expression '{}': {}", expression, parsed.error().message));
        auto result = cel::evaluate(*parsed, context);
        if (!result)
            return base::fail(
                fmt::format("CEL expression '{}' failed to evaluate: {}", expression, result.error().message));
        std::size_t used = 0;
        auto converted = cel::value_to_json(*result, 512, json_budget, &used);
        if (!converted)
            return base::fail(fmt::format("CEL expression '{}' produced a non-JSON value: {}", expression,
                                          converted.error().message));
        json_budget -= used;
        write_at_path(output, target, std::move(*converted));
    }
    return output;
}

void collect_chart_refs(const BundleDeployer& module, std::vector<const Chart*>& charts) {
    for (const Chart& chart : module.charts) charts.push_back(&chart);
    for (const BundleDeployer& child : module.children) collect_chart_refs(child, charts);
}

base::Error unknown_value_provider_error(std::string_view provider_id, std::string_view chart_name) {
    return base::Error(fmt::format("Unknown value-provider '{}' on chart '{}'", provider_id, chart_name));
}

}  // namespace installer_commons::engine::catalog
