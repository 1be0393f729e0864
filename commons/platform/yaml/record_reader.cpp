/*
 * Turns parsed nodes into typed values, or into an error that carries a position in the text. A
 * caller opens a mapping with record_entries, or with split_internal_tag when one key selects the
 * kind, then walks the entries through field_key and hands the values to the read_ functions. The
 * functions share no state: the ReadForm passed down decides how strictly scalars are taken.
 * Failures come back as unexpected values built by the message helpers at the top.
 */
#include "commons/platform/yaml/record_reader.h"

#include <fmt/core.h>

#include "commons/base/read_messages.h"
#include "commons/platform/yaml/yaml_scalar.h"

namespace installer_commons::platform::yaml {

ReadError invalid_type(const Node& found, std::string_view expected, const ReadForm&) {
    return invalid_type_text(describe_found(found), expected, found.mark());
}

ReadError invalid_type_text(std::string_view found, std::string_view expected, const Mark& mark) {
    return ReadError(base::invalid_type_message(found, expected), mark);
}

ReadError invalid_value_text(std::string_view found, std::string_view expected, const Mark& mark) {
    return ReadError(fmt::format("invalid value: {}, expected {}", found, expected), mark);
}

// Takes the record's own position, since an absent key has no node to point at.
ReadError missing_field(std::string_view key, const Node& record) {
    return ReadError(fmt::format("missing field `{}`", message_excerpt(key)), record.mark());
}

// The position is that of the repeated key. read_fields passes the canonical name, so a repeat
// written as an alias is still reported under the field's key.
ReadError duplicate_field(std::string_view key, const Node& key_node) {
    return ReadError(fmt::format("duplicate field `{}`", message_excerpt(key)), key_node.mark());
}

std::string one_of(std::span<const std::string_view> accepted) {
    if (accepted.size() == 1) return fmt::format("`{}`", accepted[0]);
    if (accepted.size() == 2) return fmt::format("`{}` or `{}`", accepted[0], accepted[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < accepted.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("`{}`", accepted[i]);
    }
    return out;
}

ReadError unknown_variant(std::string_view name, std::span<const std::string_view> accepted, const Mark& mark) {
    return ReadError(fmt::format("unknown variant `{}`, expected {}", message_excerpt(name), one_of(accepted)), mark);
}

// The tag is checked before the kind, so a mapping with a tag outside the core schema is refused.
// The returned span doesn't own the entries; they stay with the document.
ReadResult<std::span<const NodeEntry>> record_entries(const Node& node, std::string_view record, const ReadForm& form) {
    if (node.has_tag() && !node.has_core_schema_tag()) return std::unexpected(invalid_type(node, record, form));
    if (node.is_mapping()) return node.entries();
    // An empty value that carries a tag, even a core one, is not taken as an empty record.
    if (!form.strict_scalars && node.is_empty_plain() && !node.has_tag()) return std::span<const NodeEntry>{};
    return std::unexpected(invalid_type(node, record, form));
}

ReadResult<std::string_view> field_key(const NodeEntry& entry) {
    if (!entry.key->is_scalar())
        return std::unexpected(invalid_type_text(describe_found(*entry.key), "field identifier", entry.key->mark()));
    return std::string_view(entry.key->text());
}

ReadResult<InternallyTagged> split_internal_tag(const Node& node, std::string_view tag_key, std::string_view expected,
                                                const ReadForm& form) {
    // Unlike record_entries, an empty value fails here in both forms, because the tag key could
    // not be found in it.
    if (!node.is_mapping() || (node.has_tag() && !node.has_core_schema_tag()))
        return std::unexpected(invalid_type(node, expected, form));
    InternallyTagged out;
    for (const NodeEntry& entry : node.entries()) {
        auto key = field_key(entry);
        if (!key) return std::unexpected(std::move(key.error()));
        if (*key != tag_key) {
            // Repeats of other keys are kept as they are; read_fields detects them later for the
            // keys it lists.
            out.entries.push_back(entry);
            continue;
        }
        if (out.tag_node) return std::unexpected(duplicate_field(tag_key, *entry.key));
        out.tag_node = entry.value;
    }
    if (!out.tag_node) return std::unexpected(missing_field(tag_key, node));
    // Read only after the whole loop, so `{type: [], type: a}` reports the duplicate and not the
    // wrong type of the first value.
    auto tag = read_text(*out.tag_node, form);
    // The error of read_text is replaced to name a variant identifier, and placed under the tag
    // key.
    if (!tag)
        return std::unexpected(invalid_type(*out.tag_node, "variant identifier", form).within(std::string(tag_key)));
    out.tag = std::move(*tag);
    return out;
}

ReadResult<std::string> read_text(const Node& node, const ReadForm& form) {
    if (!node.is_scalar() || (node.has_tag() && !node.has_core_schema_tag()))
        return std::unexpected(invalid_type(node, "a string", form));
    // Outside the strict form this is skipped, so `!!int 5` reads as the text "5".
    if (form.strict_scalars && resolve_scalar(node).kind != ScalarValue::Kind::text)
        return std::unexpected(invalid_type(node, "a string", form));
    return std::string(node.text());
}

ReadResult<std::optional<std::string>> read_optional_text(const Node& node, const ReadForm& form) {
    // Must come before read_text, which outside the strict form would return a null scalar's text
    // as a set value.
    if (is_null(node)) return std::optional<std::string>();
    auto text = read_text(node, form);
    if (!text) return std::unexpected(std::move(text.error()));
    return std::optional<std::string>(std::move(*text));
}

ReadResult<std::uint64_t> read_unsigned(const Node& node, std::uint64_t max, std::string_view expected,
                                        const ReadForm& form) {
    if (!node.is_scalar() || (node.has_tag() && !node.has_core_schema_tag()))
        return std::unexpected(invalid_type(node, expected, form));
    const ScalarValue value = resolve_scalar(node);
    switch (value.kind) {
        case ScalarValue::Kind::unsigned_integer:
            // The bound is inclusive: with max 65535, 65535 is returned and 65536 fails, so a
            // caller can narrow the result to the type it gave the bound for.
            if (value.unsigned_integer > max)
                return std::unexpected(invalid_value_text(describe_found(node), expected, node.mark()));
            return value.unsigned_integer;
        case ScalarValue::Kind::big_integer:
            // The sign is taken from the text here, so that a negative number of this kind gets
            // the same error as a signed_integer in either form.
            if (node.text().starts_with('-') && !form.strict_scalars) break;
            return std::unexpected(invalid_value_text(describe_found(node), expected, node.mark()));
        case ScalarValue::Kind::signed_integer:
            if (form.strict_scalars)
                return std::unexpected(invalid_value_text(describe_found(node), expected, node.mark()));
            // Leaves the switch for the shared "invalid type" below: -5 ends there outside the
            // strict form.
            break;
        default: break;
    }
    return std::unexpected(invalid_type(node, expected, form));
}

ReadResult<bool> read_bool(const Node& node, const ReadForm& form) {
    if (node.is_scalar() && (!node.has_tag() || node.has_core_schema_tag())) {
        const ScalarValue value = resolve_scalar(node);
        if (value.kind == ScalarValue::Kind::boolean) return value.boolean;
    }
    // Reached by a non-scalar, a foreign tag and a scalar of another kind alike; the form doesn't
    // change which values are accepted.
    return std::unexpected(invalid_type(node, "a boolean", form));
}

}  // namespace installer_commons::platform::yaml
