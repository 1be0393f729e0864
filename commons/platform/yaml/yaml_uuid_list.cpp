/*
 * Reads UUIDs from scalar nodes, singly or as a list. The list reader passes its form on to
 * read_uuid for each item, stops at the first failure and adds that item's index to the path.
 */
#include "commons/platform/yaml/yaml_uuid_list.h"

#include "commons/platform/yaml/yaml_scalar.h"

namespace installer_commons::platform::yaml {

ReadResult<base::Uuid> read_uuid(const Node& node, const ReadForm& form) {
    // With strict_scalars, an unquoted UUID of 32 decimal digits starting with 1 is refused,
    // because it resolves to a number; without it, only the text counts.
    if (!node.is_scalar() || (node.has_tag() && !node.has_core_schema_tag()) ||
        (form.strict_scalars && resolve_scalar(node).kind != ScalarValue::Kind::text))
        return std::unexpected(invalid_type(node, "a formatted UUID string", form));
    auto uuid = base::Uuid::parse(node.text());
    if (!uuid) return std::unexpected(ReadError("UUID parsing failed: " + uuid.error().message(), node.mark()));
    return *uuid;
}

ReadResult<std::vector<base::Uuid>> yaml_deserialize_uuid_list(const Node& node, const ReadForm& form) {
    // In strict form, or with a tag, an empty value goes on to the sequence check.
    if (!form.strict_scalars && node.is_empty_plain() && !node.has_tag()) return std::vector<base::Uuid>{};
    if (!node.is_sequence() || (node.has_tag() && !node.has_core_schema_tag()))
        return std::unexpected(invalid_type(node, "a sequence", form));
    std::vector<base::Uuid> list;
    list.reserve(node.items().size());
    for (std::size_t i = 0; i < node.items().size(); ++i) {
        auto uuid = read_uuid(*node.items()[i], form);
        if (!uuid) return std::unexpected(std::move(uuid.error()).within(i));
        list.push_back(*uuid);
    }
    return list;
}

}  // namespace installer_commons::platform::yaml
