/*
 * Implements the parts of JSON reading that do not depend on a particular record: error wording,
 * scalar checks and the choice of a variant. Errors are built through failure and travel as
 * std::unexpected, which converts to any JsonRead result, so readers can return them directly
 * whatever type they produce. Variant readers return an index into the caller's names and leave it
 * to the caller to map that to a type. Nothing is stored between calls, but a Choice points into
 * the JSON value it was read from.
 */
#include "commons/config/json_form_notation.h"

#include <cstdint>
#include <string>

#include <fmt/core.h>

#include "commons/base/debug_format.h"
#include "commons/base/read_messages.h"
#include "commons/config/json_form.h"
#include "commons/platform/yaml/yaml_scalar.h"

namespace installer_commons::config {

std::string describe_json(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
        // The library keeps unsigned and signed integers apart; each is fetched in its own type so
        // that 18446744073709551615 and -1 both print as written.
        case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
        case nlohmann::json::value_t::number_float:
            return fmt::format("floating point `{}`", platform::yaml::format_float(value.get<double>()));
        case nlohmann::json::value_t::string: return "string " + base::debug_quote(value.get_ref<const std::string&>());
        case nlohmann::json::value_t::array: return "sequence";
        case nlohmann::json::value_t::object: return "map";
        // Binary values, which JSON text cannot produce, end up here.
        default: return "bytes";
    }
}

namespace json_form {

std::unexpected<ReadError> failure(std::string message) { return std::unexpected(ReadError(std::move(message))); }

std::unexpected<ReadError> invalid_type(const json& found, std::string_view expected) {
    return failure(base::invalid_type_message(describe_json(found), expected));
}

std::unexpected<ReadError> invalid_value(std::string_view found, std::string_view expected) {
    return failure(fmt::format("invalid value: {}, expected {}", found, expected));
}

std::unexpected<ReadError> invalid_length(std::size_t length, std::string_view expected) {
    return failure(fmt::format("invalid length {}, expected {}", length, expected));
}

std::unexpected<ReadError> missing_field(std::string_view key) {
    return failure(fmt::format("missing field `{}`", key));
}

std::unexpected<ReadError> unknown_variant(std::string_view name, std::span<const std::string_view> accepted) {
    return failure(fmt::format("unknown variant `{}`, expected {}", name, platform::yaml::one_of(accepted)));
}

std::string element_count(std::size_t count) {
    return count == 1 ? std::string("1 element") : fmt::format("{} elements", count);
}

JsonRead<std::string> read_string(const json& value, std::string_view expected) {
    if (!value.is_string()) return invalid_type(value, expected);
    return value.get<std::string>();
}

JsonRead<std::optional<std::string>> read_optional_string(const json& value) {
    // Null is a successful read of an unset value, not an error; any other non-string still fails.
    if (value.is_null()) return std::optional<std::string>();
    auto text = read_string(value);
    if (!text) return std::unexpected(std::move(text.error()));
    return std::optional<std::string>(std::move(*text));
}

JsonRead<std::uint64_t> read_unsigned(const json& value, std::uint64_t max, std::string_view expected) {
    // Unsigned storage has to be tested first, because is_number_integer is also true for it, and
    // a value above the int64 range would turn negative in the branch below.
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > max) return invalid_value(describe_json(value), expected);
        return number;
    }
    if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        // The sign is checked before the cast; otherwise -1 would become 18446744073709551615 and
        // pass a max of UINT64_MAX.
        if (number < 0 || static_cast<std::uint64_t>(number) > max)
            return invalid_value(describe_json(value), expected);
        return static_cast<std::uint64_t>(number);
    }
    return invalid_type(value, expected);
}

JsonRead<bool> read_bool(const json& value) {
    if (!value.is_boolean()) return invalid_type(value, "a boolean");
    return value.get<bool>();
}

JsonRead<base::Uuid> uuid_from_json(const json& value) {
    if (!value.is_string()) return invalid_type(value, "a formatted UUID string");
    auto uuid = base::Uuid::parse(value.get_ref<const std::string&>());
    // Text that does not parse gets a plain failure carrying the parser's own message, while a
    // value that is not text is an invalid type.
    if (!uuid) return failure("UUID parsing failed: " + uuid.error().message());
    return *uuid;
}

JsonRead<Choice> read_choice(const json& value, std::span<const std::string_view> names) {
    const std::string* name = nullptr;
    const json* content = nullptr;
    if (value.is_string()) {
        name = &value.get_ref<const std::string&>();
    } else if (value.is_object()) {
        // Both {} and an object with two members fail here, which also guarantees that begin()
        // below has a member to refer to.
        if (value.size() != 1) return invalid_value("map", "map with a single key");
        name = &value.begin().key();
        content = &value.begin().value();
    } else {
        return invalid_type(value, "string or map");
    }
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == *name) return Choice{i, content};
    return unknown_variant(*name, names);
}

Done read_unit_content(const Choice& choice) {
    if (choice.content && !choice.content->is_null()) return invalid_type(*choice.content, "unit");
    return {};
}

JsonRead<std::size_t> read_tag(const json& tag, std::span<const std::string_view> names,
                               std::optional<std::size_t> index_count) {
    if (tag.is_string()) {
        const auto& name = tag.get_ref<const std::string&>();
        for (std::size_t i = 0; i < names.size(); ++i)
            if (names[i] == name) return i;
        return unknown_variant(name, names);
    }
    // Only unsigned numbers count as an index, so a parsed -1 falls through to the invalid type
    // error. With an index count of 3, 2 selects the third name and 3 is an invalid value.
    if (index_count && tag.is_number_unsigned()) {
        const auto index = tag.get<std::uint64_t>();
        if (index >= *index_count)
            return invalid_value(describe_json(tag), fmt::format("variant index 0 <= i < {}", *index_count));
        return static_cast<std::size_t>(index);
    }
    return invalid_type(tag, "variant identifier");
}

JsonRead<Tagged> read_tagged(const json& value, std::string_view tag_key, std::string_view expected,
                             std::span<const std::string_view> names, std::optional<std::size_t> index_count,
                             bool positional) {
    if (value.is_object()) {
        auto tag = value.find(tag_key);
        if (tag == value.end()) return missing_field(tag_key);
        auto kind = read_tag(*tag, names, index_count);
        if (!kind) return std::unexpected(std::move(kind.error()));
        return Tagged{*kind, false};
    }
    if (positional && value.is_array()) {
        // An empty array is reported as a missing tag; the check also keeps value[0] within
        // bounds.
        if (value.empty()) return missing_field(tag_key);
        auto kind = read_tag(value[0], names, index_count);
        if (!kind) return std::unexpected(std::move(kind.error()));
        // The true flag makes read_tagged_members start at element 1, past the tag.
        return Tagged{*kind, true};
    }
    return invalid_type(value, expected);
}

}  // namespace json_form
}  // namespace installer_commons::config
