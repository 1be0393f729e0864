/*
 * Turns the bytes helm prints into message text, JSON documents and typed fields, and reports each
 * refused answer as a HelmError of kind parse. An answer goes through parse_helm_json first; its
 * shape is then checked with expect_array or expect_object, and single members are read with the
 * required_ functions. Those look members up through one helper and word a wrong type through
 * another, so the messages stay uniform.
 */
#include "commons/engine/helm/helm_output.h"

#include <fmt/format.h>

#include "commons/base/debug_format.h"
#include "commons/base/json_depth.h"
#include "commons/base/read_messages.h"
#include "commons/base/utf8.h"

namespace installer_commons::engine::helm {
namespace {

using nlohmann::json;

// nlohmann's messages start with "[json.exception.parse_error.101] "; the
// part after it is the reader's own text.
std::string reader_message(const json::exception& error) {
    std::string_view text = error.what();
    if (text.starts_with("[json.exception.")) {
        if (auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
    }
    return std::string(text);
}

// Numbers and booleans show their value, as in "integer `-3`", while texts, arrays and objects
// show only their kind, so no long content gets into the message.
std::string found_kind(const json& value) {
    switch (value.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
        case json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
        case json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case json::value_t::number_float: return fmt::format("floating point `{}`", value.get<double>());
        case json::value_t::string: return "string";
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return "value";
    }
}

HelmError invalid_type(const json& value, std::string_view expected) {
    return HelmError::parse(base::invalid_type_message(found_kind(value), expected));
}

// The pointer leads into `object` and is good only while that document lives unchanged. On a value
// that is not an object, find gives end(), so the report is a missing field; expect_object
// beforehand gives the clearer message.
HelmResult<const json*> member(const json& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end()) return std::unexpected(HelmError::parse(fmt::format("missing field `{}`", key)));
    return &*it;
}

}  // namespace

std::string helm_output_text(std::string_view bytes) { return base::decode_utf8_lossy(bytes); }

std::string helm_error_text(std::string_view bytes, std::size_t dropped) {
    const bool cut = dropped > 0 || bytes.size() > max_helm_error_bytes;
    // The limit counts raw bytes, before decoding, so a character split at the limit is decoded as
    // invalid UTF-8.
    std::string text = base::decode_utf8_lossy(bytes.substr(0, max_helm_error_bytes));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // Closing line ends are gone by now; once escaped they would be visible text that the loop
    // above could not recognise.
    std::string out = base::sanitize_for_message(text, text.size());
    if (cut) out += "…";
    return out;
}

HelmResult<json> parse_helm_json(std::string_view text) {
    // The cheap size test comes first, so the depth scan never walks an oversized text.
    if (text.size() > max_helm_json_bytes) {
        return std::unexpected(
            HelmError::parse(fmt::format("the output is larger than the {} bytes read", max_helm_json_bytes)));
    }
    // Depth is measured on the text before a document is built from it. Exactly 256 levels pass,
    // 257 do not.
    if (base::json_nesting_depth(text, max_helm_json_depth) > max_helm_json_depth) {
        return std::unexpected(
            HelmError::parse(fmt::format("output nested deeper than {} levels", max_helm_json_depth)));
    }
    try {
        // Throws on empty text and on anything but whitespace after the value.
        return json::parse(text);
    } catch (const json::exception& error) {
        return std::unexpected(HelmError::parse(reader_message(error)));
    }
}

HelmResult<std::string> required_text(const json& object, std::string_view key) {
    auto value = member(object, key);
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_string()) return std::unexpected(invalid_type(**value, "a string"));
    return (*value)->get<std::string>();
}

HelmResult<std::uint32_t> required_u32(const json& object, std::string_view key) {
    auto value = member(object, key);
    if (!value) return std::unexpected(value.error());
    const json& number = **value;
    if (number.is_number_unsigned() && number.get<std::uint64_t>() <= UINT32_MAX)
        return static_cast<std::uint32_t>(number.get<std::uint64_t>());
    // An unsigned number also counts as an integer here, so one too large for the first test comes
    // through this one and fails again: 4294967296 is above the limit, and 18446744073709551615
    // turns into -1.
    if (number.is_number_integer() && number.get<std::int64_t>() >= 0 && number.get<std::int64_t>() <= UINT32_MAX)
        return static_cast<std::uint32_t>(number.get<std::int64_t>());
    return std::unexpected(invalid_type(number, "u32"));
}

HelmResult<void> expect_array(const json& value) {
    if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
    return {};
}

HelmResult<void> expect_object(const json& value, std::string_view record) {
    if (!value.is_object()) return std::unexpected(invalid_type(value, fmt::format("struct {}", record)));
    return {};
}

}  // namespace installer_commons::engine::helm
