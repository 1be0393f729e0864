/*
 * Turns a parsed node tree into one JSON value by recursion: each child of a sequence or mapping
 * goes back through the same function, and a scalar is typed by resolve_scalar and mapped by kind.
 * The first failure ends the whole read, and the enclosing levels add their index or key to its
 * path as the error returns outwards.
 */
#include "commons/platform/yaml/yaml_to_value.h"

#include <cmath>

#include "commons/platform/yaml/yaml_scalar.h"

namespace installer_commons::platform::yaml {

ReadResult<nlohmann::json> yaml_to_value(const Node& node) {
    if (node.has_tag() && !node.has_core_schema_tag())
        return std::unexpected(invalid_type_text("enum", "any valid JSON value", node.mark()));
    if (node.is_sequence()) {
        nlohmann::json array = nlohmann::json::array();
        // A list of a million items grown by doubling would hold up to twice
        // its size, and both copies while it moves.
        array.get_ref<nlohmann::json::array_t&>().reserve(node.items().size());
        for (std::size_t i = 0; i < node.items().size(); ++i) {
            auto item = yaml_to_value(*node.items()[i]);
            if (!item) return std::unexpected(std::move(item.error()).within(i));
            array.push_back(std::move(*item));
        }
        return array;
    }
    if (node.is_mapping()) {
        nlohmann::json object = nlohmann::json::object();
        for (const NodeEntry& entry : node.entries()) {
            // Keys are taken by their text and never resolved, so `{1: a, '1': b}` gives the
            // single key "1" holding "b". A key that fails here adds no path segment of its own.
            if (!entry.key->is_scalar())
                return std::unexpected(invalid_type_text(describe_found(*entry.key), "a string", entry.key->mark()));
            auto value = yaml_to_value(*entry.value);
            if (!value) return std::unexpected(std::move(value.error()).within(entry.key->text()));
            object[entry.key->text()] = std::move(*value);
        }
        return object;
    }
    const ScalarValue value = resolve_scalar(node);
    switch (value.kind) {
        case ScalarValue::Kind::null: return nlohmann::json();
        case ScalarValue::Kind::boolean: return nlohmann::json(value.boolean);
        case ScalarValue::Kind::unsigned_integer: return nlohmann::json(value.unsigned_integer);
        case ScalarValue::Kind::signed_integer: return nlohmann::json(value.signed_integer);
        case ScalarValue::Kind::big_integer: return std::unexpected(ReadError("JSON number out of range", node.mark()));
        case ScalarValue::Kind::floating:
            // JSON has no form for infinities or not-a-number, so the value itself is made null
            // here.
            if (!std::isfinite(value.floating)) return nlohmann::json();
            return nlohmann::json(value.floating);
        case ScalarValue::Kind::text: break;
    }
    return nlohmann::json(node.text());
}

}  // namespace installer_commons::platform::yaml
