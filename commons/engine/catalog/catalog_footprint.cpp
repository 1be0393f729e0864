#include "commons/engine/catalog/catalog_footprint.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "commons/engine/catalog/bundle_catalog_json.h"
#include "commons/engine/catalog/catalog_renderer_protocol.h"
#include "commons/engine/catalog/values_layers.h"

namespace installer_commons::engine::catalog {
namespace {

using nlohmann::json;

// The form's compact text, counted without being held. The catalog's texts
// are UTF-8 (the YAML reader takes no other), so nothing in it is replaced
// as the renderer writes it.
std::size_t compact_size(const json& value) { return text_size(value, std::numeric_limits<std::uint64_t>::max()); }

// The most the template's writer (write_yaml) makes of a text: plain as it
// is, or double-quoted, where '"', '\' and the controls with a letter of
// their own (\t, \n, \0, \e, …) take two bytes, another ASCII control
// character four (\x01), and a character beyond ASCII at most two a byte
// (\x85 for two bytes, \uFEFF for three; four are never escaped). A text
// holding template tags is written with their placeholders and the tags
// put back verbatim, which never takes more.
std::size_t quoted_bound(std::string_view text) {
    std::size_t bytes = 2;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80 || c == '"' || c == '\\' || c == '\0' || (c >= '\a' && c <= '\r') || c == '\x1b') bytes += 2;
        else if (byte < 0x20 || byte == 0x7F) bytes += 4;
        else bytes += 1;
    }
    return bytes;
}

// What a line of the template holds besides its text: its indentation, two
// a level below the root's entries at most, and "- " or ": ", and the line
// break. A list's first entry that is itself a list goes on its parent's
// line ("- - a"), with nothing but its "- ".
std::size_t line_bound(std::size_t depth) { return 2 * depth + 1; }
constexpr std::size_t continued_line_bound = 2;

// A key too long or too odd for a plain "key:" is written in the explicit
// form ("? key", then ": " on a line of its own).
bool may_be_explicit_key(std::string_view key) {
    if (key.size() > 128) return true;
    for (const char c : key) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7F) return true;
    }
    return false;
}

std::size_t scalar_bound(const json& value) {
    switch (value.type()) {
        case json::value_t::string: return quoted_bound(value.get_ref<const std::string&>());
        case json::value_t::number_integer: return fmt::formatted_size("{}", value.get<std::int64_t>());
        case json::value_t::number_unsigned: return fmt::formatted_size("{}", value.get<std::uint64_t>());
        // Its shortest digits, with ".0" after those of a whole number;
        // ".nan" and "-.inf" otherwise.
        case json::value_t::number_float:
            return std::max<std::size_t>(fmt::formatted_size("{}", value.get<double>()) + 2, 5);
        case json::value_t::boolean: return 5;
        case json::value_t::null: return 4;
        // An empty one in flow form, "[]" or "{}"; a full one's entries
        // have lines of their own.
        default: return value.empty() ? 2 : 0;
    }
}

class FormMeasure {
public:
    CatalogFootprint footprint;

    // A value within `depth` arrays and objects: its values, nesting and
    // template text, members included; its bytes are the caller's. Each
    // key and each list entry starts a line of its own (the first entry of
    // a list that is itself an entry of a list excepted), and a value's text
    // follows its key's or its entry's.
    void walk(const json& value, std::size_t depth, bool entry_of_list = false) {
        ++footprint.form_values;
        footprint.template_bytes += scalar_bound(value);
        if (value.is_object()) {
            footprint.form_depth = std::max(footprint.form_depth, depth + 1);
            for (const auto& [key, member] : value.items()) {
                walk_key(key, depth + 1);
                walk(member, depth + 1);
            }
        } else if (value.is_array()) {
            footprint.form_depth = std::max(footprint.form_depth, depth + 1);
            bool first = true;
            for (const json& element : value) {
                footprint.template_bytes += first && entry_of_list ? continued_line_bound : line_bound(depth + 1);
                walk(element, depth + 1, true);
                first = false;
            }
        }
    }

    void walk_key(std::string_view key, std::size_t depth) {
        ++footprint.form_values;
        footprint.template_bytes += line_bound(depth) + quoted_bound(key);
        if (may_be_explicit_key(key)) footprint.template_bytes += line_bound(depth);
    }

    // A piece of the form whole, where it stands.
    void add(const json& piece, std::size_t depth) {
        walk(piece, depth);
        footprint.form_bytes += compact_size(piece);
    }

    // An entry of an array the form holds empty so far (never a list's
    // first entry on its parent's line: the form's lists of records are
    // members of objects).
    void add_item(const json& piece, std::size_t depth, bool first) {
        footprint.template_bytes += line_bound(depth);
        add(piece, depth);
        if (!first) ++footprint.form_bytes;  // the comma before it
    }

    // A value in place of the null its record's piece holds for it.
    void replace_null(const json& value, std::size_t depth) {
        add(value, depth);
        const json null;
        footprint.form_values -= 1;
        footprint.form_bytes -= compact_size(null);
        footprint.template_bytes -= scalar_bound(null);
    }

    // A record's own piece is its form with its nested records and values
    // taken out for the moment: a module's charts, operators and children
    // (left empty), a chart's or an operator's values (left null). Each of
    // those is then measured where it stands, so that nothing is copied.
    void add_module(BundleDeployer& module, std::size_t depth, bool first) {
        std::vector<Chart> charts;
        std::vector<Operator> operators;
        std::vector<BundleDeployer> children;
        charts.swap(module.charts);
        operators.swap(module.operators);
        children.swap(module.children);
        add_item(module_to_json(module), depth, first);
        module.charts.swap(charts);
        module.operators.swap(operators);
        module.children.swap(children);
        // Each list is a member of the module, its entries a level below.
        for (std::size_t i = 0; i < module.charts.size(); ++i) add_chart(module.charts[i], depth + 2, i == 0);
        for (std::size_t i = 0; i < module.operators.size(); ++i) add_operator(module.operators[i], depth + 2, i == 0);
        for (std::size_t i = 0; i < module.children.size(); ++i) add_module(module.children[i], depth + 2, i == 0);
    }

    void add_chart(Chart& chart, std::size_t depth, bool first) {
        std::optional<json> values;
        values.swap(chart.values);
        add_item(chart_to_json(chart), depth, first);
        chart.values.swap(values);
        if (chart.values) replace_null(*chart.values, depth + 1);
    }

    void add_operator(Operator& op, std::size_t depth, bool first) {
        if (!op.values) return add_item(operator_to_json(op), depth, first);
        json values = std::exchange(*op.values, json());
        add_item(operator_to_json(op), depth, first);
        *op.values = std::move(values);
        replace_null(*op.values, depth + 1);
    }
};

// What the deployment domain adds to a rendered catalog at most: the
// members "global" and "hostname" with their values, and a domain of at
// most 253 bytes, in the form and as YAML.
constexpr std::size_t domain_values = 4;
constexpr std::size_t domain_bytes = 512;

}  // namespace

CatalogFootprint catalog_footprint(Bundle& catalog) {
    FormMeasure measure;
    std::vector<BundleDeployer> modules;
    std::map<std::string, json> values;
    modules.swap(catalog.bundles);
    values.swap(catalog.values);
    measure.add(catalog_to_json(std::as_const(catalog)), 0);
    catalog.bundles.swap(modules);
    catalog.values.swap(values);
    // "bundles" and "values" are members of the form, their entries a level
    // below.
    for (std::size_t i = 0; i < catalog.bundles.size(); ++i) measure.add_module(catalog.bundles[i], 2, i == 0);
    bool first = true;
    for (const auto& [key, value] : catalog.values) {
        measure.walk_key(key, 2);
        measure.add(value, 2);
        // "key": and the comma before all but the first.
        measure.footprint.form_bytes += compact_size(json(key)) + 1 + (first ? 0 : 1);
        first = false;
    }
    return measure.footprint;
}

CatalogFootprint form_shape(const nlohmann::json& form) {
    FormMeasure measure;
    measure.walk(form, 0);
    measure.footprint.template_bytes = 0;
    return measure.footprint;
}

std::optional<std::string> rendering_footprint_fault(const CatalogFootprint& footprint) {
    if (footprint.form_values + domain_values > max_rendered_catalog_values)
        return fmt::format("the catalog's JSON form holds {} values, more than the {} a rendered catalog may hold",
                           footprint.form_values + domain_values, max_rendered_catalog_values);
    if (footprint.form_depth > max_rendered_catalog_depth)
        return fmt::format("the catalog's JSON form nests {} levels deep, more than the {} a rendered catalog may",
                           footprint.form_depth, max_rendered_catalog_depth);
    if (footprint.form_bytes + domain_bytes > max_rendered_catalog_bytes)
        return fmt::format("the catalog's JSON form takes {} bytes, more than the {} a rendered catalog may take",
                           footprint.form_bytes + domain_bytes, max_rendered_catalog_bytes);
    if (footprint.template_bytes + domain_bytes > max_catalog_template_bytes)
        return fmt::format("the catalog's template may take {} bytes, more than the {} a catalog's template may take",
                           footprint.template_bytes + domain_bytes, max_catalog_template_bytes);
    return std::nullopt;
}

}  // namespace installer_commons::engine::catalog
