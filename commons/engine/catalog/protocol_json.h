#pragma once
// The JSON of what passes between the installer and the CEL evaluator
// (transform_protocol.h), read by either side: the evaluator's request, one
// line of its answer. Both may carry secret data (a secret mapping's data
// and results), so their texts are decoded straight into the strings the value keeps, each
// reserved once for the longest it can become: no buffer that held a piece
// of a secret is freed unwiped on the way, which a general parser's token
// buffers would do. Its depth is bounded as it reads, so a value nested past
// it is refused before anything recurses over it.

#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace installer_commons::engine::catalog {

// The value `text` holds whole, with numbers typed as the JSON library types
// them (a non-negative integer unsigned, a negative one signed, others
// floating); none when it is not one JSON value (strings must be valid UTF-8
// without raw control characters) or nests deeper than `max_depth` (a
// scalar is 0 deep, an empty array 1).
std::optional<nlohmann::json> read_protocol_json(std::string_view text, std::size_t max_depth);

// Overwrites every text of `value` (keys stay) before its storage goes back.
void wipe_json_strings(nlohmann::json& value);

}  // namespace installer_commons::engine::catalog
