/*
 * Holds the footprint's count of a catalog against that catalog really written out. A catalog of
 * mixed records, the embedded one and ten that each grow by one kind of value are parsed, given
 * their values with a domain laid over them, and measured. The JSON form is then made and counted
 * apart from the footprint: its size, values and depth must match exactly, while the template need
 * only stay within its bound.
 */
#include "commons/engine/catalog/catalog_footprint.h"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "commons/base/json_depth.h"
#include "commons/engine/catalog/bundle_catalog_json.h"
#include "commons/engine/catalog/bundle_catalog_loading.h"
#include "commons/engine/catalog/catalog_template.h"
#include "commons/engine/catalog/embedded_catalog.h"
#include "commons/engine/catalog/values_assembly.h"

namespace installer_commons::engine::catalog {
namespace {

using nlohmann::json;

// What the footprint must count right: every kind of record and value, texts
// of every escape the writers make, keys of the explicit form, lists of lists
// (written on one line) and nesting.
constexpr std::string_view growing_catalog = R"(bundles:
  - id: 6F1C2D3E4B5A4C6D8E7F901A2B3C4D5E
    name: "N\u00e4me \"quoted\" \\ back"
    version: 1.0
    namespace: all
    description: "tab\there, bell\a, del\x7f, nel\N, bom\uFEFF, ls\L, c1\x85\x9f, astral \U0001F600"
    forecast: 2400
    resources: {cpu: 2, memory: 4Gi, storage: 0.5e3}
    dependencies: [00000000-0000-0000-0000-000000000002]
    charts:
      - name: web
        version: '1'
        repository: https://charts.example.org/a path/ü
        timeout: 10m
        values:
          numbers: [0, -7, 18446744073709551615, 1.5, 1e300, -2.2250738585072014e-308, .inf, .nan, true, ~]
          lists: [[[[a, b], [c]]], [], [[]], [{}], [{k: [v]}]]
          deep: [[[[[[[[[[[[[[[[[[[[[[[[[[[[[[x, y]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]
          ? "a key longer than the hundred and twenty-eight bytes a key may take on its own line, so that it is written in the explicit form"
          : 1
          "key\twith\ncontrols": '[[ values.global.hostname ]]'
          host: "[% if true %]x[% endif %].[[ values.global.hostname ]]"
          '': empty key
        secret-providers: [harbor-pull-secret]
        value-providers:
          - cluster-issuer
          - {id: platform-core, transform: {a.b: "data.adminUser.username", c: "'x\"'"}}
      - {name: bare, version: '1', local: ./charts/bare}
    operators:
      - {name: helm-op, version: '1', namespace: ops, repository: 'https://ops.example/charts', values: {a: [1, {b: 2}]}}
      - {name: null-op, version: '1', namespace: ops, repository: 'https://ops.example/charts', values: ~}
      - {name: kube-op, version: '1', namespace: ops, kubectl_yaml_path: manifests/op.yaml}
    children:
      - id: 00000000-0000-0000-0000-000000000002
        name: child
        version: '1'
        namespace: child
        description: d
        charts: [{name: c, version: '1', local: ./c, values: {nested: {deeper: ["\x01\x02"]}}}]
        children:
          - {id: 00000000-0000-0000-0000-000000000003, name: g, version: '1', namespace: g, description: d}
  - {id: 00000000-0000-0000-0000-000000000004, name: second, version: '1', namespace: s, description: d}
values:
  global: {hostname: 'replaced by the domain', other: [1, 2]}
  "\u202Eodd key": {"": [null, "", ' ']}
  list: [{a: 1}, {b: [2, 3]}]
secret-providers:
  full: {secret: {namespace: n, name: full, type: tls, mapping: {useSsl: string(data.useSsl)}, labels: {l: x}}}
value-providers: {cluster-issuer: {}, platform-core: {mapping: {x: data.y}}}
)";

// The values the answer's reader counts: every value and every key.
std::size_t counted_values(const std::string& form) {
    // The count comes from the parser's events over the text, so it does not lean on the code it
    // checks. {"a":[1,2]} gives five: the object's start, the key, the array's start and two
    // numbers. The end events are left out, or each object and array would count twice.
    std::size_t values = 0;
    const json::parser_callback_t count = [&values](int, json::parse_event_t event, json&) {
        if (event != json::parse_event_t::object_end && event != json::parse_event_t::array_end) ++values;
        // Returning false would discard the value from the result, and a discarded root is no
        // object for the check below.
        return true;
    };
    const json parsed = json::parse(form, count);
    return parsed.is_object() ? values : 0;
}

std::string repeated(std::string_view piece, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += piece;
    return text;
}

// Catalogs that each grow most by one thing, so that a template bound that
// forgot it falls short of the template.
std::vector<std::string> growing_values() {
    // Much nesting for little text: forty chains of sixty arrays make 2400 arrays around 40
    // letters.
    std::string chains;
    for (int i = 0; i < 40; ++i) chains += (i ? ", " : "") + std::string(60, '[') + "x" + std::string(60, ']');
    // Each key takes 132 or 133 bytes, past the 128 up to which, as the catalog above has it, a
    // key may stand on its own line. The number in front keeps the forty keys distinct.
    std::string long_keys;
    for (int i = 0; i < 40; ++i) long_keys += fmt::format("{}'{} {}': 1", i ? ", " : "", i, std::string(130, 'k'));
    // The doubled backslashes leave YAML escapes for the reader to turn into characters: the first
    // text is 1800 control bytes once read. The fourth is single-quoted, where YAML takes a
    // backslash literally, so its 2000 quotes and backslashes reach the value as they stand.
    return {
        "a: \"" + repeated("\\x01\\x1b\\x7f", 600) + "\"",
        "a: \"" + repeated("\\0\\a\\b\\t\\n\\v\\f\\r\\x0e\\x1f", 300) + "\"",
        "a: \"" + repeated("\\x80\\x9f\\uFEFF\\uFFFE\\u2028", 400) + "\"",
        "a: '" + repeated("\"\\", 1000) + "'",
        "a: " + std::string(60, '[') + repeated("a, ", 500) + "b" + std::string(60, ']'),
        "a: [" + chains + "]",
        "a: {" + long_keys + "}",
        "a: [" + repeated("1e300, -2.2250738585072014e-308, -9223372036854775808, ", 200) + "0]",
        "a: [" + repeated("18446744073709551615, ", 500) + "0]",
        "a: [" + repeated("1.0, ", 1000) + "0]",
    };
}

// The form's size, values and nesting are those of the form made whole;
// the template of the catalog with a domain laid over its values takes no
// more than the footprint of that catalog allows; and the catalog, lent,
// comes back as it was.
TEST(CatalogFootprint, CountsTheFormAsItIsWrittenAndBoundsItsTemplate) {
    std::vector<std::string> texts{std::string(growing_catalog), std::string(embedded_catalog_text())};
    for (const std::string& values : growing_values()) texts.push_back("bundles: []\nvalues:\n  " + values + "\n");
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 60));
        auto catalog = parse_bundle_catalog(text);
        ASSERT_TRUE(catalog.has_value()) << catalog.error().message();
        for (const std::optional<std::string>& domain :
             {std::optional<std::string>("example.org"), std::optional<std::string>(std::string(253, 'd')),
              std::optional<std::string>()}) {
            // Each pass starts from its own copy, so that a domain laid over the values does not
            // carry into the next pass.
            Bundle rendered = *catalog;
            json values = json::object();
            for (auto& [key, value] : rendered.values) values[key] = value;
            // Emptied first, because emplace does not replace what a key already holds: the values
            // from before the domain would stay.
            rendered.values.clear();
            const json assembled = assemble_values(std::move(values), domain);
            for (const auto& [key, value] : assembled.items()) rendered.values.emplace(key, value);
            // Taken after the domain is laid in, so that the comparison below shows only what the
            // measuring did to the catalog it was lent.
            const Bundle before = rendered;

            const CatalogFootprint footprint = catalog_footprint(rendered);
            EXPECT_EQ(rendered, before);
            // The settings are those the renderer answers with: compact, non-ASCII text left as it
            // is, invalid UTF-8 replaced. Others would give another byte count.
            const std::string form = catalog_to_json(rendered).dump(-1, ' ', false, json::error_handler_t::replace);
            EXPECT_EQ(footprint.form_bytes, form.size());
            EXPECT_EQ(footprint.form_values, counted_values(form));
            EXPECT_EQ(footprint.form_depth, base::json_nesting_depth(form));
            // The domain is among the measured values already, so this tests the footprint's own
            // bound, without the allowance rendering_footprint_fault makes for a domain.
            auto made = make_catalog_template(rendered, domain);
            ASSERT_TRUE(made.has_value());
            EXPECT_LE(made->source.size(), footprint.template_bytes);
            // The renderer refuses a form by form_shape's count. Were that higher than the
            // footprint's, a catalog accepted at start-up could still be refused at install.
            EXPECT_EQ(form_shape(catalog_to_json(rendered)).form_values, footprint.form_values);
        }
    }
}

}  // namespace
}  // namespace installer_commons::engine::catalog
