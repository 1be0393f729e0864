/*
 * Turns a configuration, or any YAML value, into JSON text. For a whole configuration,
 * serialize_json checks the paths, has json_document build a value tree, and hands the tree to
 * to_json_text, which walks it through append_json. One string is passed down the recursion and
 * grown in place. An error at any depth stops the walk and travels back up to the caller.
 */
#include "commons/config/json_form.h"

#include <cmath>
#include <string>
#include <string_view>

#include "commons/base/json_string.h"
#include "commons/platform/yaml/yaml_scalar.h"

namespace installer_commons::config {
namespace {

using platform::yaml::YamlValue;

// JSON keys are texts: a scalar key is written as its text, anything else
// cannot be.
std::expected<std::string, std::string> key_text(const YamlValue& key) {
    if (const auto* text = key.as_text()) return *text;
    if (const auto* flag = key.as_bool()) return std::string(*flag ? "true" : "false");
    if (const auto* natural = key.as_unsigned()) return std::to_string(*natural);
    if (const auto* integer = key.as_signed()) return std::to_string(*integer);
    if (const auto* floating = key.as_floating()) {
        // Unlike a value, which append_json can write as null, a key has to have a text, so a
        // non-finite one ends the whole conversion.
        if (!std::isfinite(*floating)) return std::unexpected("float key must be finite (got NaN or +/-inf)");
        return platform::yaml::format_float(*floating);
    }
    return std::unexpected("key must be a string");
}

// Appends value to out and calls itself for nested values: the mapping {1: true, x: [null]}
// becomes {"1":true,"x":[null]}. After an error out still holds the part written so far, so the
// caller must discard it, as to_json_text does.
std::expected<void, std::string> append_json(std::string& out, const YamlValue& value) {
    if (value.is_null()) {
        out += "null";
    } else if (const auto* flag = value.as_bool()) {
        out += *flag ? "true" : "false";
    } else if (const auto* natural = value.as_unsigned()) {
        out += std::to_string(*natural);
    } else if (const auto* integer = value.as_signed()) {
        out += std::to_string(*integer);
    } else if (const auto* floating = value.as_floating()) {
        // JSON has no not-a-number or infinity.
        out += std::isfinite(*floating) ? platform::yaml::format_float(*floating) : "null";
    } else if (const auto* text = value.as_text()) {
        base::append_json_string(out, *text);
    } else if (const auto* items = value.as_sequence()) {
        out += '[';
        for (std::size_t i = 0; i < items->size(); ++i) {
            if (i > 0) out += ',';
            if (auto written = append_json(out, (*items)[i]); !written) return written;
        }
        out += ']';
    } else if (const auto* entries = value.as_mapping()) {
        out += '{';
        for (std::size_t i = 0; i < entries->size(); ++i) {
            auto key = key_text((*entries)[i].first);
            if (!key) return std::unexpected(std::move(key.error()));
            if (i > 0) out += ',';
            base::append_json_string(out, *key);
            out += ':';
            if (auto written = append_json(out, (*entries)[i].second); !written) return written;
        }
        out += '}';
    } else {
        // The tests above have ruled out the other kinds, so the pointer is used unchecked. A new
        // kind of YamlValue needs its own branch before this one.
        const YamlValue::Tagged& tagged = *value.as_tagged();
        out += '{';
        // The member name carries exactly one added mark at most: the tags Basic and !Basic both
        // give "!Basic".
        base::append_json_string(out, tagged.tag.starts_with('!') ? tagged.tag : "!" + tagged.tag);
        out += ':';
        if (auto written = append_json(out, tagged.value); !written) return written;
        out += '}';
    }
    return {};
}

// A mapping with the value under `key` replaced.
YamlValue with_entry(const YamlValue& mapping, std::string_view key, YamlValue replacement) {
    // Builds a new mapping in the same entry order. A key that matches no entry is not added.
    YamlValue out = YamlValue::mapping();
    for (const auto& [entry_key, entry_value] : *mapping.as_mapping()) {
        const std::string* name = entry_key.as_text();
        out.add(name ? *name : std::string(), name && *name == key ? replacement : entry_value);
    }
    return out;
}

// The YAML form's document, except that a cluster credential's kind is the
// key of a one-member object where YAML puts it in a tag.
YamlValue json_document(const Config& config) {
    YamlValue document = config.to_yaml_value();
    if (!config.settings.kube_config) return document;
    YamlValue cluster = write_kubernetes_cluster(*config.settings.kube_config);
    // Receives the untagged form of the credential. For a tag !Basic, substr(1) leaves Basic as
    // the member name, whereas append_json would have written "!Basic". The tag must not be empty,
    // or substr throws.
    YamlValue method;
    for (const auto& [key, value] : *cluster.as_mapping())
        if (const auto* tagged = value.as_tagged(); tagged && key.as_text() && *key.as_text() == "auth_method")
            method = YamlValue().add(tagged->tag.substr(1), tagged->value);
    // Relies on settings being the first entry of the document. If another entry came first, its
    // value would be written under settings.
    const YamlValue& settings = document.as_mapping()->front().second;
    // Rebuilt from the inside out, cluster first, then settings, then the document. The reference
    // above stays valid because document itself is not changed.
    return with_entry(document, "settings",
                      with_entry(settings, "kube_config", with_entry(cluster, "auth_method", std::move(method))));
}

}  // namespace

std::expected<std::string, std::string> to_json_text(const YamlValue& value) {
    std::string out;
    if (auto written = append_json(out, value); !written) return std::unexpected(std::move(written.error()));
    return out;
}

base::Result<std::string> Config::serialize_json() const {
    // Checked before the tree is built, because JSON text is exchanged as UTF-8 and such a path
    // has no faithful form in it.
    if (!paths_are_utf8(*this)) return std::unexpected(base::Error("path contains invalid UTF-8 characters"));
    auto text = to_json_text(json_document(*this));
    if (!text) return std::unexpected(base::Error(std::move(text.error())));
    return std::move(*text);
}

}  // namespace installer_commons::config
