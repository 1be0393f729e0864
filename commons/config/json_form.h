#pragma once
// The configuration document's JSON form, as the front end sends and receives
// it. Config::deserialize_json (json_form.cpp), Config::serialize_json
// (json_form_writer.cpp) and SmtpClientValues::deserialize_json
// (json_form_platform_core.cpp) are defined with it; this header adds the
// writer they share.

#include <expected>
#include <string>

#include "commons/config/config.h"
#include "commons/platform/yaml/yaml_value.h"

namespace installer_commons::config {

// Compact JSON text of a value: keys in the value's order, floating-point
// numbers in their shortest form that reads back (not-a-number and the
// infinities as null), scalar mapping keys as their text, a tagged value as
// an object whose one key is the tag. Fails, with the reason, on a key that
// JSON cannot hold: "key must be a string", "float key must be finite (got
// NaN or +/-inf)".
std::expected<std::string, std::string> to_json_text(const platform::yaml::YamlValue& value);

// A value as the reader's "invalid type" messages name it: "null", "boolean
// `true`", "integer `5`", "floating point `1.5`", "string \"x\"",
// "sequence", "map".
std::string describe_json(const nlohmann::json& value);

}  // namespace installer_commons::config
