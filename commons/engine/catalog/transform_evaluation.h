#pragma once
// One map of a catalog's CEL expressions evaluated in the evaluator's process
// (installer-cel-evaluator), the installer's side of it: the transforms and
// the secret mappings word their own errors from what this gives.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commons/engine/catalog/transform.h"
#include "commons/engine/catalog/transform_protocol.h"

namespace installer_commons::engine::catalog {

struct MapEvaluation {
    // What the evaluator answered, up to where it got.
    TransformAnswer answer;
    // Set when the evaluator could not give its whole answer: why, in words
    // that quote neither the data nor the answer ("evaluation takes more
    // than the time limit of 5 s", "the evaluator was ended by signal
    // SIGSEGV (Segmentation fault)"). The expression it was at is the one
    // after its last answered one.
    std::optional<std::string> failure;
};

// Evaluates `expressions` over `data` in a new evaluator process, held to
// `call.time_limit`, `call.stop`, the memory cap and
// max_transform_answer_bytes. The answer's text, which may hold secrets, is
// wiped once read. Fills `call.watch` when there is one.
MapEvaluation evaluate_map_apart(TransformMode mode, std::span<const std::string_view> expressions,
                                 const nlohmann::json& data, const TransformCall& call);

// The expressions of `map` in its order.
std::vector<std::string_view> expressions_of(const TransformMap& map);

// An outside text as an error quotes it: a short excerpt, escaped.
std::string catalog_excerpt(std::string_view text);

}  // namespace installer_commons::engine::catalog
