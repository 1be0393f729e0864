#pragma once
// Reading records (mappings with a fixed key list) from document nodes, with
// the messages every record of the system's documents shares:
// "missing field `{}`", "duplicate field `{}`", "invalid type: {}, expected {}",
// "invalid value: {}, expected {}", "unknown variant `{}`, expected {}".

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commons/platform/yaml/read_error.h"
#include "commons/platform/yaml/yaml_node.h"

namespace installer_commons::platform::yaml {

template <typename T>
using ReadResult = std::expected<T, ReadError>;

// How scalars are typed where a reader takes them.
struct ReadForm {
    // A plain scalar is resolved by the core schema before a text field reads
    // it, so an unquoted 12345 is a number and not a text. True inside the
    // sections whose kind is chosen by a key, and for a form whose scalars
    // carry their own type.
    bool strict_scalars = false;

    ReadForm strict() const {
        ReadForm form = *this;
        form.strict_scalars = true;
        return form;
    }
};

// The shared messages. Each carries the position of the node it names.
ReadError invalid_type(const Node& found, std::string_view expected, const ReadForm& form);
ReadError invalid_type_text(std::string_view found, std::string_view expected, const Mark& mark);
ReadError invalid_value_text(std::string_view found, std::string_view expected, const Mark& mark);
ReadError missing_field(std::string_view key, const Node& record);
ReadError duplicate_field(std::string_view key, const Node& key_node);
// "unknown variant `x`, expected one of `a`, `b`, `c`" (or "`a` or `b`" for
// two names, as the accepted-name lists of the system's messages read).
ReadError unknown_variant(std::string_view name, std::span<const std::string_view> accepted, const Mark& mark);
std::string one_of(std::span<const std::string_view> accepted);

// The entries of a record's mapping. A non-optional record given as a key
// followed by nothing reads as a mapping without keys (not in strict form,
// where that value is a null); every other kind of node fails naming the
// record ("struct Settings").
ReadResult<std::span<const NodeEntry>> record_entries(const Node& node, std::string_view record, const ReadForm& form);

// The text of a key: a scalar key of any kind is matched by its text; a
// mapping or sequence fails expecting "field identifier".
ReadResult<std::string_view> field_key(const NodeEntry& entry);

// Walks a record's entries in document order. Keys outside `keys` are passed
// over with their values; a listed key given twice fails with "duplicate
// field"; for the others `on_field(key, value)` is called, and its error is
// placed under the key. `canonical` maps an accepted alias to the field's key
// (both count as one field for the duplicate check).
template <typename OnField, typename Canonical>
ReadResult<void> read_fields(std::span<const NodeEntry> entries, std::initializer_list<std::string_view> keys,
                             OnField&& on_field, Canonical&& canonical) {
    std::uint64_t seen = 0;  // bit i: keys[i] read
    for (const NodeEntry& entry : entries) {
        auto key = field_key(entry);
        if (!key) return std::unexpected(std::move(key.error()));
        const std::string_view name = canonical(*key);
        std::size_t index = 0;
        for (std::string_view listed : keys) {
            if (listed == name) break;
            ++index;
        }
        if (index == keys.size()) continue;
        if (seen & (std::uint64_t{1} << index)) return std::unexpected(duplicate_field(name, *entry.key));
        seen |= std::uint64_t{1} << index;
        ReadResult<void> read = on_field(name, *entry.value);
        if (!read) return std::unexpected(std::move(read.error()).within(std::string(name)));
    }
    return {};
}

template <typename OnField>
ReadResult<void> read_fields(std::span<const NodeEntry> entries, std::initializer_list<std::string_view> keys,
                             OnField&& on_field) {
    return read_fields(entries, keys, std::forward<OnField>(on_field), [](std::string_view key) { return key; });
}

// A mapping whose kind is named by a key beside the kind's own keys (`type:
// full_install`). The tag key may stand anywhere in the mapping: it missing
// fails with "missing field", given twice with "duplicate field"; its value
// must be a text ("variant identifier" otherwise). A node that is not a
// mapping fails naming `expected`. The other entries are kept in order.
struct InternallyTagged {
    std::string tag;
    const Node* tag_node = nullptr;
    std::vector<NodeEntry> entries;
};
ReadResult<InternallyTagged> split_internal_tag(const Node& node, std::string_view tag_key, std::string_view expected,
                                                const ReadForm& form);

// A text field. Outside the strict form any scalar gives its text exactly as
// written; in the strict form a plain scalar that resolves to a null, boolean
// or number fails expecting "a string".
ReadResult<std::string> read_text(const Node& node, const ReadForm& form);
// A text field that may be null (not set).
ReadResult<std::optional<std::string>> read_optional_text(const Node& node, const ReadForm& form);

// An unsigned integer up to `max`: a plain scalar (or one of the form's
// numbers) resolving to an integer. Above `max`: "invalid value" with
// `expected` ("u16", "usize"). A negative integer is an "invalid value" in the
// strict form and an "invalid type" otherwise, as the system's readers differ
// there.
ReadResult<std::uint64_t> read_unsigned(const Node& node, std::uint64_t max, std::string_view expected,
                                        const ReadForm& form);

// A boolean: a plain scalar resolving to one, else "invalid type" expecting
// "a boolean".
ReadResult<bool> read_bool(const Node& node, const ReadForm& form);

}  // namespace installer_commons::platform::yaml
