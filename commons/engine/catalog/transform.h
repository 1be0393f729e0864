#pragma once
// CEL transforms over provider data: the static check of a catalog's
// expression maps, the binding of provider JSON to the variable `data`, and
// the application of a transform (target path -> expression) to a JSON
// document. Nothing is cached: expressions are parsed again on every call.

#include "commons/base/error.h"
#include "commons/config/config_error.h"
#include "commons/platform/cel/evaluator.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace installer_commons::engine::catalog {

struct BundleDeployer;
struct Chart;

// Target path -> expression, visited in ascending byte order of the path. A
// target path splits at every "." into segments, empty ones included
// ("a..b" is a, "" and b).
using TransformMap = std::map<std::string, std::string>;

// One finding of the static check; no target for a finding about the whole map.
struct TransformIssue {
    std::string message;
    std::optional<std::string> target;
    friend bool operator==(const TransformIssue&, const TransformIssue&) = default;
};

// Checks one entry: parses the expression and evaluates it once over an empty
// `data` object. Only a parse failure or a name the environment does not
// offer (variable or function) is an issue; any other evaluation failure
// passes, and a name on a path not taken over the empty object goes unseen.
std::optional<TransformIssue> compile_cel_expression(std::string_view target, std::string_view expression);

// Nothing when every entry passes; otherwise every issue, in entry order. An
// empty map is one issue without a target.
std::optional<std::vector<TransformIssue>> validate_transform_map(const TransformMap& transform);

// One InvalidProviderTransform per issue, in order; no issues, no errors.
// `scope` names the map: "secret-provider.{id}", "value-provider.{id}",
// "chart.{name}.value-provider".
std::vector<config::ConfigError> transform_issues_to_config_errors(
    std::string_view scope, const std::optional<std::vector<TransformIssue>>& issues);

// A new evaluation context with `data` bound to a converted copy of `data`
// (non-negative integers as uint, negative as int, other numbers as double).
base::Result<platform::cel::Activation> bind_cel_data(const nlohmann::json& data);

// Writes each entry's result into `base` at its target path, in entry order,
// every expression seeing the same bound `data`. An empty transform returns
// `base` unchanged. The first failing entry ends the call with its error and
// the partly written document is dropped.
base::Result<nlohmann::json> apply_transform(const TransformMap& transform, const platform::cel::Activation& context,
                                             nlohmann::json base);

// Appends every chart of `module` and of its children, depth first: the
// module's own charts in order, then each child's charts and its children's.
void collect_chart_refs(const BundleDeployer& module, std::vector<const Chart*>& charts);

// "Unknown value-provider '{id}' on chart '{chart}'".
base::Error unknown_value_provider_error(std::string_view provider_id, std::string_view chart_name);

}  // namespace installer_commons::engine::catalog
