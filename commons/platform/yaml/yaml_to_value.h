#pragma once
// Reads any node as a JSON value, for the free-form values of the
// configuration's products section and of the bundle catalog.

#include <nlohmann/json.hpp>

#include "commons/platform/yaml/record_reader.h"

namespace installer_commons::platform::yaml {

// A mapping becomes an object (keys are the key scalars' texts as written; a
// repeated key keeps its last value; objects keep their keys sorted), a
// sequence an array; a plain scalar is typed by the YAML 1.2 core schema
// (null, boolean, integer, floating-point number, else text) and every quoted
// or block scalar is a text. An integer beyond the 64-bit ranges fails with
// "JSON number out of range"; infinities and not-a-number become null; a node
// with a tag of its own fails with "invalid type: enum, expected any valid
// JSON value". An empty plain value is null.
ReadResult<nlohmann::json> yaml_to_value(const Node& node);

}  // namespace installer_commons::platform::yaml
