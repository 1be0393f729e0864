#pragma once
// How the validation commands answer: null when the check found nothing, else
// a rejection with the report as JSON, every object's keys in ascending byte
// order; and the report that stands for an argument that did not read as the
// document it should be.

#include <expected>

#include <nlohmann/json.hpp>

#include "commons/config/validation.h"
#include "commons/platform/yaml/read_error.h"

namespace installer_commons::engine::commands {

// Resolved (null) when valid; otherwise the report to reject the call with.
using ValidationAnswer = std::expected<void, nlohmann::json>;

// The report's JSON: field name → array of {"code", "message", "params"}
// ("message" null when the rule gave none, "params" always an object, its
// values as their JSON types), or → the nested report's object.
nlohmann::json report_json(const config::FieldErrors& report);

ValidationAnswer validation_result_json(const config::ValidationResult& result);

// {"schema": [{"code": "invalid", "message": the reader's text, "params": {}}]}
config::FieldErrors schema_error(const platform::yaml::ReadError& error);

}  // namespace installer_commons::engine::commands
