#pragma once
// How the JSON form is read, whatever the record: the JSON library's wording
// of found values, scalars, records given as objects or as arrays of their
// fields, and variants named by a one-key object, a tag member or their
// index. The section readers of json_form_sections.h are built from these.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "commons/base/uuid.h"
#include "commons/platform/yaml/record_reader.h"

namespace installer_commons::config::json_form {

using nlohmann::json;
using platform::yaml::ReadError;
template <typename T>
using JsonRead = std::expected<T, ReadError>;
using Done = JsonRead<void>;

// ---------------------------------------------------------------------------
// Messages

std::unexpected<ReadError> failure(std::string message);
std::unexpected<ReadError> invalid_type(const json& found, std::string_view expected);
std::unexpected<ReadError> invalid_value(std::string_view found, std::string_view expected);
std::unexpected<ReadError> invalid_length(std::size_t length, std::string_view expected);
std::unexpected<ReadError> missing_field(std::string_view key);
std::unexpected<ReadError> unknown_variant(std::string_view name, std::span<const std::string_view> accepted);
std::string element_count(std::size_t count);

// ---------------------------------------------------------------------------
// Scalars

JsonRead<std::string> read_string(const json& value, std::string_view expected = "a string");
JsonRead<std::optional<std::string>> read_optional_string(const json& value);
// An unsigned integer up to `max`. Integers out of range are invalid values;
// every other number (held as floating point) and every other type are
// invalid types.
JsonRead<std::uint64_t> read_unsigned(const json& value, std::uint64_t max, std::string_view expected);
JsonRead<bool> read_bool(const json& value);
JsonRead<base::Uuid> uuid_from_json(const json& value);

// ---------------------------------------------------------------------------
// Records: an object read member by member, or an array of the fields in
// declared order.

struct Key {
    std::string_view name;
    bool required = false;
};

struct Record {
    std::string_view type;  // "struct Settings"
    std::span<const Key> keys;
    // Values inside a value whose kind is named by one of its keys are read
    // whole before their kind is known, and an over-long array there is
    // described by the number of fields instead.
    bool in_tagged_value = false;
};

// Reads the members of `object` (all but `skip`) in key order; members the
// record does not list are passed over. Then the first missing required key,
// in declared order, fails the read.
template <typename OnField>
Done read_members(const json& object, const Record& record, OnField&& on_field,
                  std::optional<std::string_view> skip = std::nullopt) {
    std::uint64_t seen = 0;
    for (auto member = object.begin(); member != object.end(); ++member) {
        if (skip && member.key() == *skip) continue;
        for (std::size_t i = 0; i < record.keys.size(); ++i) {
            if (record.keys[i].name != member.key()) continue;
            seen |= std::uint64_t{1} << i;
            if (Done read = on_field(i, member.value()); !read) return read;
            break;
        }
    }
    for (std::size_t i = 0; i < record.keys.size(); ++i)
        if (record.keys[i].required && !(seen & (std::uint64_t{1} << i))) return missing_field(record.keys[i].name);
    return {};
}

// Reads the elements of `array` from `first` on as the record's fields in
// declared order. Fields that are not required may be left off at the end.
template <typename OnField>
Done read_elements(const json& array, std::size_t first, const Record& record, OnField&& on_field) {
    const std::size_t given = array.size() - first;
    for (std::size_t i = 0; i < record.keys.size(); ++i) {
        if (i < given) {
            if (Done read = on_field(i, array[first + i]); !read) return read;
        } else if (record.keys[i].required) {
            return invalid_length(given, fmt::format("{} with {}", record.type, element_count(record.keys.size())));
        }
    }
    if (given > record.keys.size())
        return invalid_length(given, record.in_tagged_value
                                         ? fmt::format("{} in sequence", element_count(record.keys.size()))
                                         : std::string("fewer elements in array"));
    return {};
}

template <typename OnField>
Done read_record(const json& value, const Record& record, OnField&& on_field) {
    if (value.is_object()) return read_members(value, record, on_field);
    if (value.is_array()) return read_elements(value, 0, record, on_field);
    return invalid_type(value, record.type);
}

// Stores the result of a field's reader.
template <typename T, typename U>
Done store(T& out, JsonRead<U> read) {
    if (!read) return std::unexpected(std::move(read.error()));
    out = std::move(*read);
    return {};
}

// An optional record: null is not set.
template <typename T, typename Read>
Done store_optional(std::optional<T>& out, const json& value, Read&& read) {
    if (value.is_null()) {
        out.reset();
        return {};
    }
    return store(out, read(value));
}

// ---------------------------------------------------------------------------
// Variants

// A variant named by a JSON string or by an object with one member whose key
// names it. `content` is the member's value, or null for a bare name.
struct Choice {
    std::size_t index = 0;
    const json* content = nullptr;
};

JsonRead<Choice> read_choice(const json& value, std::span<const std::string_view> names);

// A variant without content: a bare name, or a one-key object holding null.
Done read_unit_content(const Choice& choice);

// The value of the key that names a value's kind. `index_count`: how many
// kinds a non-negative integer may select by position (none: no integers).
JsonRead<std::size_t> read_tag(const json& tag, std::span<const std::string_view> names,
                               std::optional<std::size_t> index_count);

// A value whose kind is named by `tag_key` beside the kind's own members, or
// (when `positional`) an array whose first element names the kind. Members
// are looked at only after the tag, so a bad tag is reported first.
struct Tagged {
    std::size_t kind = 0;
    bool positional = false;
};

JsonRead<Tagged> read_tagged(const json& value, std::string_view tag_key, std::string_view expected,
                             std::span<const std::string_view> names, std::optional<std::size_t> index_count,
                             bool positional);

// The kind's own members of a tagged value.
template <typename OnField>
Done read_tagged_members(const json& value, const Tagged& tagged, std::string_view tag_key, const Record& record,
                         OnField&& on_field) {
    if (tagged.positional) return read_elements(value, 1, record, on_field);
    return read_members(value, record, on_field, tag_key);
}

}  // namespace installer_commons::config::json_form
