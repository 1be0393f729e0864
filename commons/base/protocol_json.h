#pragma once
// The JSON that passes between the installer and its own programs apart
// (separate_program.h): every answer it reads back from them (the catalog
// renderer's lines and rendered catalog, the CEL evaluator's lines, the
// template renderer's header) and the evaluator's request. What such a
// program answers was made of outside input, so it is read by this one
// reader, in one pass over its bytes, in time and memory linear in them
// whatever their shape: its bounds on bytes, depth and values are checked
// as it reads, and the stop and the deadline are looked at every few
// thousand values, so no parser with callbacks, no second walk over the
// text and no recursion past the depth bound touch outside bytes.
//
// Answers and requests may carry secret data (a secret mapping's data and
// results), so texts are decoded straight into the strings the value keeps,
// each reserved once for the longest it can become: no buffer that held a
// piece of a secret is freed unwiped on the way, which a general parser's
// token buffers would do.

#include <cstddef>
#include <expected>
#include <limits>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commons/base/concurrency.h"

namespace installer_commons::base {

// What a reading heeds besides its bounds: the stop and the deadline of the
// work it serves.
struct ProtocolJsonWatch {
    std::stop_token stop{};
    Deadline deadline = Deadline::never();
};

struct ProtocolJsonBounds {
    std::size_t max_bytes = std::numeric_limits<std::size_t>::max();
    // A scalar is 0 deep, an empty array or object 1.
    std::size_t max_depth = 0;
    // Every value counts: each object and array, and each of their members
    // and elements (keys aside).
    std::size_t max_values = std::numeric_limits<std::size_t>::max();
    ProtocolJsonWatch watch{};
};

// What a reading met, counted as it read (up to where it ended).
struct ProtocolJsonShape {
    std::size_t bytes = 0;
    std::size_t values = 0;
    std::size_t objects = 0;
    std::size_t arrays = 0;
    std::size_t strings = 0;
    // The deepest nesting met, counted as max_depth is.
    std::size_t deepest = 0;
};

enum class ProtocolJsonFault {
    not_json,  // not one JSON value (strings must be valid UTF-8 without raw control characters)
    too_large,
    too_deep,
    too_many_values,
    stopped,
    timed_out,
};

struct ProtocolJsonError {
    ProtocolJsonFault fault = ProtocolJsonFault::not_json;
    // The byte the reading ended at.
    std::size_t at = 0;
};

// What ended the reading, as the rest of a sentence about the text: "takes
// 9000000 bytes, more than the 8388608 it may", "nests deeper than 130
// levels", "holds more than 1000000 values", "is not JSON (at byte 12)",
// "was stopped while it was read", "was not read within its time". Quotes
// nothing of the text.
std::string protocol_json_fault_text(const ProtocolJsonError& error, std::size_t text_bytes,
                                     const ProtocolJsonBounds& bounds);

// The value `text` holds whole, with numbers typed as the JSON library types
// them (a non-negative integer unsigned, a negative one signed, others
// floating); a repeated key keeps its last value, as the library reads it.
// `shape`, when given, is counted as the text is read.
std::expected<nlohmann::json, ProtocolJsonError> read_protocol_json(std::string_view text,
                                                                    const ProtocolJsonBounds& bounds,
                                                                    ProtocolJsonShape* shape = nullptr);

// Overwrites every text of `value` (keys stay) before its storage goes back.
void wipe_json_strings(nlohmann::json& value);

}  // namespace installer_commons::base
