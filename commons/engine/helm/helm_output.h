#pragma once
// Reading what helm prints: its error text for a message, and its JSON
// answers, each bounded so a runaway output cannot take the installer with it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commons/engine/helm/helm_error.h"

namespace installer_commons::engine::helm {

// A JSON answer longer than this, or nested deeper, is refused unread.
inline constexpr std::size_t max_helm_json_bytes = 32 * 1024 * 1024;
inline constexpr std::size_t max_helm_json_depth = 256;
// helm's standard error kept in a message; the rest is cut.
inline constexpr std::size_t max_helm_error_bytes = 16 * 1024;

// Standard output as text: invalid UTF-8 replaced.
std::string helm_output_text(std::string_view bytes);
// Standard error as a message: invalid UTF-8 replaced, the closing line end
// dropped, and every control character escaped ("\n", "\u{1b}"), so that
// neither a forged log line nor a terminal sequence in a registry's reply
// reaches the operator's log or console; cut at max_helm_error_bytes, with
// "…" when bytes were cut or `dropped` by the capture.
std::string helm_error_text(std::string_view bytes, std::size_t dropped = 0);

// One JSON value filling the whole text but for surrounding whitespace.
HelmResult<nlohmann::json> parse_helm_json(std::string_view text);

// The member `key` of an object as text; "missing field `key`" or "invalid
// type: ..., expected a string".
HelmResult<std::string> required_text(const nlohmann::json& object, std::string_view key);
HelmResult<std::uint32_t> required_u32(const nlohmann::json& object, std::string_view key);
// Fails unless the value is an array, or an object (for one element).
HelmResult<void> expect_array(const nlohmann::json& value);
HelmResult<void> expect_object(const nlohmann::json& value, std::string_view record);

}  // namespace installer_commons::engine::helm
