#pragma once
// CEL transforms over provider data: the static check of a catalog's
// expression maps, the binding of provider JSON to the variable `data`, and
// the application of a transform (target path -> expression) to a JSON
// document. Nothing is cached: expressions are parsed again on every call.
//
// The expressions come from outside (the catalog), so they are evaluated in
// a process of their own, one for each map (installer-cel-evaluator,
// transform_protocol.h), whose time, memory and stop this process holds:
// the evaluator is ended, with its process group, soon after
// transform_time_limit or as soon as the install's stop is requested, its
// memory is capped at 256 MB, its answer is read within a bound, and a
// crash ends only the evaluator. The evaluator's own bounds still come
// first inside it: an ordinary mistake ends with its own error.

#include "commons/base/error.h"
#include "commons/config/config_error.h"
#include "commons/engine/catalog/transform_protocol.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace installer_commons::engine::catalog {

struct BundleDeployer;
struct Chart;

// Target path -> expression, visited in ascending byte order of the path. A
// target path splits at every "." into segments, empty ones included
// ("a..b" is a, "" and b).
using TransformMap = std::map<std::string, std::string>;

// A target nests its value one object per segment, so it may have no more
// segments than values may nest (max_transform_json_depth, the YAML
// reader's depth): a deeper one is refused where the catalog is read.
inline constexpr std::size_t max_target_segments = max_transform_json_depth;
std::size_t target_segment_count(std::string_view target);

// The transform maps one catalog may hold: its providers' mappings and its
// charts' transforms. The embedded catalog holds three, and an ordinary
// catalog as large as the file bound (4 MiB of modules like the embedded
// ones) about 620: the bound admits that with room, while the static check
// and each map's process stay bounded in number, and the install's budget
// bounds their time in total.
inline constexpr std::size_t max_catalog_transform_maps = 1024;

// One install's CEL evaluations at deploy share this time in total, however
// many maps the catalog holds: a minute is hundreds of times what the
// embedded catalog's maps take together, and bounds what a catalog of many
// slow maps costs the install.
inline constexpr std::chrono::milliseconds install_evaluation_budget{60'000};

// The time one install's evaluations have used of their total. Charged by
// each evaluation with the time its process ran; safe to share between
// threads.
class EvaluationBudget {
public:
    explicit EvaluationBudget(std::chrono::milliseconds total = install_evaluation_budget) : total_(total) {}
    EvaluationBudget(const EvaluationBudget&) = delete;
    EvaluationBudget& operator=(const EvaluationBudget&) = delete;

    std::chrono::milliseconds total() const { return total_; }
    // Zero once spent.
    std::chrono::milliseconds remaining() const;
    void charge(std::chrono::nanoseconds spent);

private:
    const std::chrono::milliseconds total_;
    std::atomic<std::int64_t> spent_nanoseconds_{0};
};

// One finding of the static check; no target for a finding about the whole map.
struct TransformIssue {
    std::string message;
    std::optional<std::string> target;
    friend bool operator==(const TransformIssue&, const TransformIssue&) = default;
};

// What a benchmark or a test may see of the evaluator's process.
struct EvaluatorWatch {
    // Called once the evaluator runs, with its process id.
    std::function<void(int pid)> on_start{};
    // Set when the evaluation ends: the evaluator's largest resident memory,
    // as far as it was seen, and what ended it: "ok", the kind of the
    // evaluator's error ("no_such_key", "limit_exceeded", ..., "bind"), or
    // the bound or fault that ended its process ("time_limit",
    // "budget_limit", "stopped", "memory_limit", "size_limit",
    // "process_failed").
    std::size_t peak_resident_bytes = 0;
    std::string outcome;
};

// How a map's evaluation runs besides its expressions and data.
struct TransformCall {
    // Where the map sits, for the errors that name it:
    // "value-provider.{id}", "chart.{name}.value-provider",
    // "secret-provider.{id}" (none: the errors name the target alone).
    std::string scope{};
    // The install's stop: the evaluator is ended as soon as it is requested.
    std::stop_token stop{};
    EvaluatorWatch* watch = nullptr;
    // The map's time limit; the evaluator is ended a grace after it.
    std::chrono::milliseconds time_limit = transform_time_limit;
    // The install's total, which the map's time also comes from (none: the
    // map's own limit alone): an evaluation starts only while some of it
    // is left, and ends with an error naming it when it runs out first.
    EvaluationBudget* budget = nullptr;
};

// Checks one entry: parses the expression and evaluates it once over an empty
// `data` object. Only a parse failure or a name the environment does not
// offer (variable or function) is an issue; any other evaluation failure
// passes, and a name on a path not taken over the empty object goes unseen.
// An evaluation that could not be done (its time limit passed, its process
// died) is an issue too, saying why.
std::optional<TransformIssue> compile_cel_expression(std::string_view target, std::string_view expression);

// Nothing when every entry passes; otherwise every issue, in entry order. An
// empty map is one issue without a target. The map is checked in one
// evaluator process; when that ends before it is through, the entry it was
// at gets the issue that says why and the entries after it are not checked.
std::optional<std::vector<TransformIssue>> validate_transform_map(const TransformMap& transform);

// The same for many maps at once, in one evaluator process under one
// transform_time_limit and `stop`: the static check of a whole catalog,
// whose maps add up to one bound rather than one each. One answer per map,
// in order; when the evaluator ends before it is through, the entry it was
// at gets the issue that says why, and the entries after it, in that map and
// the later ones, are not checked.
std::vector<std::optional<std::vector<TransformIssue>>> validate_transform_maps(
    std::span<const TransformMap* const> maps, std::stop_token stop = {});

// One InvalidProviderTransform per issue, in order; no issues, no errors.
// `scope` names the map: "secret-provider.{id}", "value-provider.{id}",
// "chart.{name}.value-provider".
std::vector<config::ConfigError> transform_issues_to_config_errors(
    std::string_view scope, const std::optional<std::vector<TransformIssue>>& issues);

// The evaluation context: a copy of the data that the evaluator binds as
// `data` (non-negative integers as uint, negative as int, other numbers as
// double).
class CelContext {
public:
    const nlohmann::json& data() const { return data_; }

private:
    friend base::Result<CelContext> bind_cel_data(const nlohmann::json& data);
    friend base::Result<CelContext> bind_cel_data(nlohmann::json&& data);
    explicit CelContext(nlohmann::json data) : data_(std::move(data)) {}
    nlohmann::json data_;
};

// A new evaluation context with `data` bound to a copy of `data`; fails, as
// the evaluator's binding would, when it nests too deeply to be bound.
base::Result<CelContext> bind_cel_data(const nlohmann::json& data);
// The same, taking `data` over rather than copying it.
base::Result<CelContext> bind_cel_data(nlohmann::json&& data);

// Writes each entry's result into `base` at its target path, in entry order,
// every expression seeing the same bound `data`. An empty transform returns
// `base` unchanged and starts no evaluator. The first failing entry ends the
// call with its error and the partly written document is dropped: the
// evaluator's own error, or the bound that ended its process (time limit,
// budget, stop, memory) or its death, with the map's scope and the entry's
// target. A target of more than max_target_segments segments, or a result
// that would nest deeper than max_transform_json_depth where it is written,
// fails too: the values written stay within the depth chart values keep.
base::Result<nlohmann::json> apply_transform(const TransformMap& transform, const CelContext& context,
                                             nlohmann::json base, const TransformCall& call = {});

// Appends every chart of `module` and of its children, depth first: the
// module's own charts in order, then each child's charts and its children's.
void collect_chart_refs(const BundleDeployer& module, std::vector<const Chart*>& charts);

// "Unknown value-provider '{id}' on chart '{chart}'".
base::Error unknown_value_provider_error(std::string_view provider_id, std::string_view chart_name);

}  // namespace installer_commons::engine::catalog
