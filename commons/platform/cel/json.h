#pragma once
// Conversions between JSON values and the language's values.
//
// JSON to value: null, bool, string, array (list) and object (map with string
// keys) map directly; an integer of 0 or more becomes a uint, a negative
// integer an int, any other number a double.
//
// Value to JSON: int and uint become integers; a double a number, or null
// when it is NaN or infinite; bytes standard padded Base64; a timestamp its
// RFC 3339 text; a duration its whole nanoseconds (failing when that does not
// fit a signed 64-bit integer); a map an object whose keys are the keys' text
// forms (decimal digits, true/false, the string itself). Type values have no
// JSON form.

#include "commons/platform/cel/cel_error.h"
#include "commons/platform/cel/value.h"

#include <cstddef>
#include <expected>

#include <nlohmann/json_fwd.hpp>

namespace installer_commons::platform::cel {

// The most values (scalars, lists and maps, each element and member counted)
// one conversion makes unless the caller says otherwise, either way; past it
// the conversion fails with `limit_exceeded`. A chart's values or a
// provider's data are a few thousand values; a million is far above that,
// and below what a value that shares its parts could stand for: a list of a
// thousand references to one list of a thousand is a million values in
// JSON, tens of megabytes.
inline constexpr std::size_t max_json_values = 1'000'000;

// Nesting beyond `max_depth` fails with `limit_exceeded` rather than risking
// the stack.
std::expected<Value, CelError> value_from_json(const nlohmann::json& json, std::size_t max_depth = 512,
                                               std::size_t max_values = max_json_values);

// A value may share one string or list among many elements at no cost, but
// its JSON form copies each: past `max_bytes` of the memory that form takes
// (its texts and about 32 to 100 bytes a value, as the JSON library lays
// them out) or past `max_values` values the conversion fails with
// `limit_exceeded`. `bytes_used`, when given, receives that measure of a
// successful conversion, so a caller can bound several conversions together.
std::expected<nlohmann::json, CelError> value_to_json(const Value& value, std::size_t max_depth = 512,
                                                      std::size_t max_bytes = std::size_t{64} << 20,
                                                      std::size_t* bytes_used = nullptr,
                                                      std::size_t max_values = max_json_values);

}  // namespace installer_commons::platform::cel
