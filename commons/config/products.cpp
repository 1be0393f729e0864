/*
 * Reads the products section from a YAML node into a BundleInput and turns it back into a
 * YamlValue. The identifiers pass through a dedicated list reader, while the free-form part is
 * converted to JSON on reading and rebuilt recursively as YAML on writing. Read errors are
 * returned to the caller as the unexpected value, and the partly filled input is dropped.
 */
#include "commons/config/products.h"

#include <nlohmann/json.hpp>

#include "commons/platform/yaml/yaml_to_value.h"
#include "commons/platform/yaml/yaml_uuid_list.h"

namespace installer_commons::config {

using platform::yaml::JsonValue;
using platform::yaml::Node;
using platform::yaml::read_fields;
using platform::yaml::ReadForm;
using platform::yaml::ReadResult;
using platform::yaml::record_entries;
using platform::yaml::yaml_deserialize_uuid_list;
using platform::yaml::yaml_to_value;
using platform::yaml::YamlValue;

// A key missing from the document leaves its member as constructed: no identifiers and a null
// value.
ReadResult<BundleInput> read_bundle_input(const Node& node, const ReadForm& form) {
    auto entries = record_entries(node, "struct BundleInput", form);
    if (!entries) return std::unexpected(std::move(entries.error()));
    BundleInput input;
    // The callback tests only for the first key and treats the other as `values`, so a name added
    // to this list needs its own branch before that fall-through.
    auto read = read_fields(*entries, {"bundles_to_install", "values"},
                            [&](std::string_view key, const Node& value) -> ReadResult<void> {
                                if (key == "bundles_to_install") {
                                    auto list = yaml_deserialize_uuid_list(value, form);
                                    if (!list) return std::unexpected(std::move(list.error()));
                                    input.bundles_to_install = std::move(*list);
                                    return {};
                                }
                                auto values = yaml_to_value(value);
                                if (!values) return std::unexpected(std::move(values.error()));
                                input.values = JsonValue(std::move(*values));
                                return {};
                            });
    if (!read) return std::unexpected(std::move(read.error()));
    return input;
}

YamlValue yaml_value_from_json(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::boolean: return YamlValue::boolean(value.get<bool>());
        // Unsigned numbers have their own case because those above the signed 64-bit maximum, such
        // as 18446744073709551615, would not survive the signed one.
        case nlohmann::json::value_t::number_unsigned: return YamlValue::unsigned_integer(value.get<std::uint64_t>());
        case nlohmann::json::value_t::number_integer: return YamlValue::integer(value.get<std::int64_t>());
        case nlohmann::json::value_t::number_float: return YamlValue::floating(value.get<double>());
        case nlohmann::json::value_t::string: return YamlValue::text(value.get<std::string>());
        case nlohmann::json::value_t::array: {
            YamlValue::Sequence items;
            // Calls itself for nested values, so the recursion goes as deep as the value is
            // nested.
            for (const auto& item : value) items.push_back(yaml_value_from_json(item));
            return YamlValue::sequence(std::move(items));
        }
        case nlohmann::json::value_t::object: {
            // Starting from a mapping keeps an object without members an empty mapping.
            YamlValue out = YamlValue::mapping();
            for (const auto& [key, item] : value.items()) out.add(key, yaml_value_from_json(item));
            return out;
        }
        // Takes JSON null, and also the library's binary and discarded kinds, which are written as
        // null.
        default: return YamlValue::null();
    }
}

YamlValue write_bundle_input(const BundleInput& input) {
    YamlValue::Sequence ids;
    // Whatever form an identifier was read in, it is written in the one form to_string gives.
    for (const auto& id : input.bundles_to_install) ids.push_back(YamlValue::text(id.to_string()));
    YamlValue out;
    out.add("bundles_to_install", YamlValue::sequence(std::move(ids)));
    out.add("values", yaml_value_from_json(input.values.get()));
    return out;
}

}  // namespace installer_commons::config
