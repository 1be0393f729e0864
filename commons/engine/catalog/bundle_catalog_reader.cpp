/*
 * Turns the YAML text of a bundle catalog into a Bundle, or into an error that says what was
 * wrong. The text is parsed into a document tree, and one reader per kind of record walks down
 * from the root, calling the readers of the records inside it. Errors travel back up as ReadResult
 * values and gain the enclosing key or list index on the way, until the public parse functions
 * flatten them to plain text. The record readers share no changeable state: they note the required
 * keys they saw in locals and check them after the fields are read, so a malformed field is
 * reported before a missing one. The parse functions differ in the bounds they set and in whether
 * the Bundle keeps its source text.
 */
#include "commons/engine/catalog/bundle_catalog_reader.h"

#include <yaml.h>

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "commons/engine/catalog/bundle_catalog_loading.h"
#include "commons/engine/catalog/catalog_footprint.h"
#include "commons/engine/catalog/catalog_renderer_protocol.h"
#include "commons/engine/catalog/transform.h"
#include "commons/platform/kube/quantity.h"
#include "commons/platform/yaml/yaml_scalar.h"
#include "commons/platform/yaml/yaml_to_value.h"
#include "commons/platform/yaml/yaml_uuid_list.h"

namespace installer_commons::engine::catalog {

namespace yaml = platform::yaml;
namespace {

using platform::kube::parse_quantity;
using platform::url::Url;
using yaml::invalid_type;
using yaml::invalid_type_text;
using yaml::missing_field;
using yaml::Node;
using yaml::NodeEntry;
using yaml::ReadError;
using yaml::ReadForm;
using yaml::ReadResult;
using yaml::ScalarValue;

// The catalog's scalars are typed by the field that reads them: a text field
// takes any scalar's text as written.
const ReadForm catalog_form{};

// Lets a reader pass on an error from a result of another value type: the unexpected it returns
// converts to whichever ReadResult the caller returns. Call it only once the result is known to
// hold no value, since it reads the error without testing.
template <typename T>
std::unexpected<ReadError> failure(ReadResult<T>&& result) {
    return std::unexpected(std::move(result.error()));
}

// True for an application's tag such as `!custom`, false for an untagged node and for a core
// schema tag such as `!!str`. Readers refuse such nodes, since the tag would otherwise be dropped
// without a word.
bool has_own_tag(const Node& node) { return node.has_tag() && !node.has_core_schema_tag(); }

// An empty value (a key followed by nothing) counts as an empty collection.
bool is_empty_value(const Node& node) { return node.is_empty_plain() && !node.has_tag(); }

// Binds the catalog's form, which leaves a function of one node that can be handed to read_list as
// the reader of its items.
ReadResult<std::string> read_text(const Node& node) { return yaml::read_text(node, catalog_form); }

// A map from text to text. Repeated keys keep their last value.
ReadResult<TextMap> read_text_map(const Node& node) {
    if (is_empty_value(node)) return TextMap{};
    // The tag is tested along with the shape, so a mapping marked `!custom` is refused although
    // its entries could be read.
    if (!node.is_mapping() || has_own_tag(node)) return std::unexpected(invalid_type(node, "a map", catalog_form));
    TextMap map;
    for (const NodeEntry& entry : node.entries()) {
        auto key = read_text(*entry.key);
        if (!key) return failure(std::move(key));
        auto value = read_text(*entry.value);
        // The key is still whole here and names the entry in the error; it is moved from only once
        // the value has been read. An error in the key itself goes up bare, as there is no name to
        // give it yet.
        if (!value) return std::unexpected(std::move(value.error()).within(*key));
        // Overwriting is what makes the last value win: `{a: 1, a: 2}` gives a = "2". A plain
        // insert would keep "1" instead.
        map.insert_or_assign(std::move(*key), std::move(*value));
    }
    return map;
}

// Ties two limits that are defined apart: changing one without the other stops the build here,
// before a transform could be accepted that nests deeper than the values it is written into.
static_assert(max_target_segments == yaml::max_nesting_depth,
              "a transform's values nest as deep as the catalog's own values may");

// A provider's mapping or a chart's transform: a text map whose every
// target has at most max_target_segments segments, since each segment nests
// the target's value one level deeper in the chart values.
ReadResult<TextMap> read_transform_map(const Node& node) {
    auto map = read_text_map(node);
    // Passes on a failure and an empty map alike. An empty map can come from a key followed by
    // nothing, which is not a mapping node, so the entries below are walked only when some were
    // read.
    if (!map || map->empty()) return map;
    // Walks the nodes and not the finished map because the nodes still have their marks and their
    // document order: the first target that is too deep is the one reported, at its own place. A
    // target with exactly max_target_segments segments passes.
    for (const NodeEntry& entry : node.entries())
        if (const std::size_t segments = target_segment_count(entry.key->text()); segments > max_target_segments)
            return std::unexpected(
                ReadError(fmt::format("invalid provider transform: target `{}` has {} segments, "
                                      "more than the {} values may nest",
                                      yaml::message_excerpt(entry.key->text()), segments, max_target_segments),
                          entry.key->mark()));
    return map;
}

// Keeps "not given" apart from "given but empty": a null value yields an empty optional, while
// `{}` yields an optional that holds an empty map.
ReadResult<std::optional<TextMap>> read_optional_transform_map(const Node& node) {
    if (yaml::is_null(node)) return std::optional<TextMap>();
    auto map = read_transform_map(node);
    if (!map) return failure(std::move(map));
    return std::optional<TextMap>(std::move(*map));
}

// A map from text to records (or values) read by `read_one`.
template <typename T, typename ReadOne>
ReadResult<std::map<std::string, T>> read_record_map(const Node& node, ReadOne&& read_one) {
    std::map<std::string, T> map;
    if (is_empty_value(node)) return map;
    if (!node.is_mapping() || has_own_tag(node)) return std::unexpected(invalid_type(node, "a map", catalog_form));
    for (const NodeEntry& entry : node.entries()) {
        auto key = read_text(*entry.key);
        if (!key) return failure(std::move(key));
        // The value is read before the map is asked about the key, so a repeated key has each of
        // its values read in full. A fault in an earlier one fails the whole map, even though a
        // later value would have replaced it.
        ReadResult<T> value = read_one(*entry.value);
        if (!value) return std::unexpected(std::move(value.error()).within(*key));
        map.insert_or_assign(std::move(*key), std::move(*value));
    }
    return map;
}

// Reads the items in document order and stops at the first that fails, adding its zero-based index
// to the error: a bad third item is reported within index 2. A key followed by nothing gives an
// empty list, and a single value that is not in a sequence is refused, not wrapped into a list of
// one.
template <typename T, typename ReadOne>
ReadResult<std::vector<T>> read_list(const Node& node, ReadOne&& read_one) {
    std::vector<T> list;
    if (is_empty_value(node)) return list;
    if (!node.is_sequence() || has_own_tag(node))
        return std::unexpected(invalid_type(node, "a sequence", catalog_form));
    list.reserve(node.items().size());
    for (std::size_t i = 0; i < node.items().size(); ++i) {
        ReadResult<T> item = read_one(*node.items()[i]);
        if (!item) return std::unexpected(std::move(item.error()).within(i));
        list.push_back(std::move(*item));
    }
    return list;
}

// Reports the first required key, in the record's order, that was not seen.
std::optional<ReadError> first_missing(const Node& record,
                                       std::initializer_list<std::pair<std::string_view, bool>> seen) {
    // The pairs hold copies of the callers' flags, so the list must be built after the last field
    // has been read; built earlier, it would report keys as missing that were yet to come.
    for (const auto& [key, was_seen] : seen)
        if (!was_seen) return missing_field(key, record);
    return std::nullopt;
}

// ---- providers and resources -----------------------------------------------

ReadResult<SecretType> read_secret_type(const Node& node) {
    // Serves only the error message for an unknown word. The comparisons below are separate from
    // it, so a new secret type has to be added in both places.
    static constexpr std::array<std::string_view, 3> secret_types{"opaque", "tls", "dockerconfigjson"};
    if (!node.is_scalar() || has_own_tag(node))
        return std::unexpected(invalid_type(node, "enum SecretType", catalog_form));
    // The comparison is exact, case included: `tls` is accepted, while `TLS` ends in the unknown
    // variant error.
    const std::string_view word = node.text();
    if (word == "opaque") return SecretType::opaque;
    if (word == "tls") return SecretType::tls;
    if (word == "dockerconfigjson") return SecretType::dockerconfigjson;
    return std::unexpected(yaml::unknown_variant(word, secret_types, node.mark()));
}

// Reads where a secret lives, its type and its optional mapping, annotations and labels.
// Namespace, name and type are required; the others keep the defaults of SecretSpec when left out.
ReadResult<SecretSpec> read_secret_spec(const Node& node) {
    auto entries = yaml::record_entries(node, "struct SecretSpec", catalog_form);
    if (!entries) return failure(std::move(entries));
    SecretSpec spec;
    bool has_namespace = false, has_name = false, has_type = false;
    // The last branch of the handler takes whatever the earlier ones did not and tells only labels
    // apart, so a key added to this list needs a branch of its own or its value would land in the
    // annotations.
    auto read = yaml::read_fields(*entries, {"namespace", "name", "type", "mapping", "annotations", "labels"},
                                  [&](std::string_view key, const Node& value) -> ReadResult<void> {
                                      if (key == "namespace" || key == "name") {
                                          auto text = read_text(value);
                                          if (!text) return failure(std::move(text));
                                          (key == "name" ? spec.name : spec.namespace_) = std::move(*text);
                                          (key == "name" ? has_name : has_namespace) = true;
                                      } else if (key == "type") {
                                          auto type = read_secret_type(value);
                                          if (!type) return failure(std::move(type));
                                          spec.type = *type;
                                          has_type = true;
                                      } else if (key == "mapping") {
                                          auto mapping = read_optional_transform_map(value);
                                          if (!mapping) return failure(std::move(mapping));
                                          spec.mapping = std::move(*mapping);
                                      } else {
                                          auto map = read_text_map(value);
                                          if (!map) return failure(std::move(map));
                                          (key == "labels" ? spec.labels : spec.annotations) = std::move(*map);
                                      }
                                      return {};
                                  });
    if (!read) return failure(std::move(read));
    if (auto missing = first_missing(node, {{"namespace", has_namespace}, {"name", has_name}, {"type", has_type}}))
        return std::unexpected(std::move(*missing));
    return spec;
}

// The optional doubles as the mark that the key was seen: it is filled only after a spec was read
// in full, so an empty one after the loop means the key was absent. The handler ignores the key
// name because only one field is listed.
ReadResult<SecretProviderConfig> read_secret_provider(const Node& node) {
    auto entries = yaml::record_entries(node, "struct SecretProviderConfig", catalog_form);
    if (!entries) return failure(std::move(entries));
    std::optional<SecretSpec> secret;
    auto read = yaml::read_fields(*entries, {"secret"}, [&](std::string_view, const Node& value) -> ReadResult<void> {
        auto spec = read_secret_spec(value);
        if (!spec) return failure(std::move(spec));
        secret = std::move(*spec);
        return {};
    });
    if (!read) return failure(std::move(read));
    if (!secret) return std::unexpected(missing_field("secret", node));
    return SecretProviderConfig{std::move(*secret)};
}

// Nothing is required here: a provider written as `{}` is valid and keeps the default mapping, as
// a provider with a null mapping has none.
ReadResult<ValueProviderConfig> read_value_provider(const Node& node) {
    auto entries = yaml::record_entries(node, "struct ValueProviderConfig", catalog_form);
    if (!entries) return failure(std::move(entries));
    ValueProviderConfig provider;
    auto read = yaml::read_fields(*entries, {"mapping"}, [&](std::string_view, const Node& value) -> ReadResult<void> {
        auto mapping = read_optional_transform_map(value);
        if (!mapping) return failure(std::move(mapping));
        provider.mapping = std::move(*mapping);
        return {};
    });
    if (!read) return failure(std::move(read));
    return provider;
}

// A floating-point number in positional decimal digits, never with an
// exponent: the shortest digits that read back as the same number, with the
// decimal point moved into place (1e20 gives "100000000000000000000").
std::string decimal_text(double number) {
    // The "{}" format gives the shortest digits that read back as the same number, but turns to an
    // exponent for very large and very small ones, such as "1e+20". The rest of the function only
    // undoes that exponent and leaves the digits themselves alone.
    std::string text = fmt::format("{}", number);
    const std::size_t exponent_at = text.find_first_of("eE");
    // Infinities and NaN have no digits to move, and a number formatted without an exponent is
    // already positional, so these return at once.
    if (!std::isfinite(number) || exponent_at == std::string::npos) return text;
    // The text after the `e` may have a sign and a leading zero, and std::stoi takes both: "+20"
    // gives 20 and "-07" gives -7.
    const int exponent = std::stoi(text.substr(exponent_at + 1));
    std::string digits = text.substr(0, exponent_at);
    // The sign is set aside so that positions count digits alone; it is put back in the return.
    const bool negative = digits.starts_with('-');
    if (negative) digits.erase(0, 1);
    const std::size_t dot = digits.find('.');
    // The number of digits that stand before the decimal point once the exponent is applied; it
    // may be zero or negative. "1.5e+20" has its dot at 1, so point is 21; "1e+20" has no dot, so
    // its one digit is counted and point is again 21.
    long point = static_cast<long>(dot == std::string::npos ? digits.size() : dot) + exponent;
    // Goes after the point is worked out, since removing the dot changes the length that the
    // branches below compare against.
    if (dot != std::string::npos) digits.erase(dot, 1);
    std::string out;
    if (point <= 0) {
        // The point lies at or before the first digit, so zeros fill the gap: "2.5e-07" has point
        // 1 - 7 = -6 and digits "25", which gives "0.00000025".
        out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        // The point lies at or past the last digit, so zeros follow and no dot is written: digits
        // "15" with point 21 get 19 zeros. Equal lengths add none.
        out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
    } else {
        // The point falls among the digits and splits them: "12345" with point 2 gives "12.345".
        out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
    }
    return (negative ? "-" : "") + out;
}

// A quantity's text: texts as written, numbers written back in decimal.
ReadResult<Quantity> read_quantity(const Node& node, std::string_view key) {
    if (!node.is_scalar() || has_own_tag(node)) return std::unexpected(invalid_type(node, "Quantity", catalog_form));
    // The scalar's resolved type decides how its text is made: `500m` is text and stays as it is,
    // while `2` is an integer and is printed again as "2".
    const ScalarValue value = yaml::resolve_scalar(node);
    std::string text;
    switch (value.kind) {
        case ScalarValue::Kind::text: text = node.text(); break;
        case ScalarValue::Kind::unsigned_integer: text = std::to_string(value.unsigned_integer); break;
        case ScalarValue::Kind::signed_integer: text = std::to_string(value.signed_integer); break;
        // Kept as written, because the digits are the one exact form at hand; going through a
        // floating-point number could round them.
        case ScalarValue::Kind::big_integer: text = node.text(); break;
        case ScalarValue::Kind::floating: text = decimal_text(value.floating); break;
        // Refused although they have text of their own, so `cpu: true` fails as a wrong type and
        // not as a quantity that cannot be parsed.
        case ScalarValue::Kind::null:
        case ScalarValue::Kind::boolean: return std::unexpected(invalid_type(node, "Quantity", catalog_form));
    }
    // Reached by a quoted empty string, for instance. It is caught before parsing so that the
    // message names the real trouble.
    if (text.empty())
        return std::unexpected(ReadError(fmt::format("resources.{} must not be empty", key), node.mark()));
    // Parsing is only a check here: its value is dropped and the text is what the catalog keeps.
    // What is checked is the text made above, so a number is judged in its rewritten decimal form.
    if (auto parsed = parse_quantity(text); !parsed)
        return std::unexpected(ReadError(
            fmt::format("invalid resources.{} quantity '{}': {}", key, yaml::message_excerpt(text), parsed.error()),
            node.mark()));
    return text;
}

// The amounts come as a set: a module may leave out `resources` altogether, but once the key is
// there cpu, memory and storage must all be given.
ReadResult<Resources> read_resources(const Node& node) {
    auto entries = yaml::record_entries(node, "struct Resources", catalog_form);
    if (!entries) return failure(std::move(entries));
    Resources resources;
    bool has_cpu = false, has_memory = false, has_storage = false;
    auto read = yaml::read_fields(*entries, {"cpu", "memory", "storage"},
                                  [&](std::string_view key, const Node& value) -> ReadResult<void> {
                                      auto quantity = read_quantity(value, key);
                                      if (!quantity) return failure(std::move(quantity));
                                      // The comma makes the assignment and its flag one statement,
                                      // so that both belong to the same branch. Splitting them
                                      // without adding braces would break the chain of branches.
                                      if (key == "cpu") resources.cpu = std::move(*quantity), has_cpu = true;
                                      else if (key == "memory")
                                          resources.memory = std::move(*quantity), has_memory = true;
                                      else resources.storage = std::move(*quantity), has_storage = true;
                                      return {};
                                  });
    if (!read) return failure(std::move(read));
    if (auto missing = first_missing(node, {{"cpu", has_cpu}, {"memory", has_memory}, {"storage", has_storage}}))
        return std::unexpected(std::move(*missing));
    return resources;
}

// ---- charts and operators --------------------------------------------------

constexpr std::string_view untagged_enum_input = "untagged and internally tagged enums do not support enum input";

// A key that is not a field of a chart or operator, kept for deciding the
// location.
struct HeldKey {
    // Neither member owns what it refers to, so held keys are used up inside the reader that
    // collected them, while the document is still there.
    std::string_view key;
    const Node* value;
};

// Held-back values are read as plain data, where a tag of its own cannot be
// represented.
const Node* find_own_tag(const Node& node) {
    // Searches depth first, the node itself before its contents and a key before its value, so the
    // tag found is the first in document order. The recursion goes as deep as the value nests;
    // nullptr means that no such tag was found.
    if (has_own_tag(node)) return &node;
    for (const Node* item : node.items())
        if (const Node* tagged = find_own_tag(*item)) return tagged;
    for (const NodeEntry& entry : node.entries()) {
        if (const Node* tagged = find_own_tag(*entry.key)) return tagged;
        if (const Node* tagged = find_own_tag(*entry.value)) return tagged;
    }
    return nullptr;
}

// Reads the record's fields with `on_field`, in document order, and collects
// every other key with its value.
template <typename OnField>
ReadResult<std::vector<HeldKey>> read_fields_holding_back(std::span<const NodeEntry> entries,
                                                          std::initializer_list<std::string_view> fields,
                                                          OnField&& on_field) {
    // Filled in document order, repeats included: a key outside `fields` is neither refused nor
    // checked for duplicates here, which leaves that judgement to single_text.
    std::vector<HeldKey> held;
    std::vector<std::string_view> seen;
    for (const NodeEntry& entry : entries) {
        auto key = yaml::field_key(entry);
        if (!key) return failure(std::move(key));
        if (std::find(fields.begin(), fields.end(), *key) == fields.end()) {
            // Runs for every key outside `fields`, even one that plays no part in deciding the
            // location later, so a tag of its own anywhere in such a value fails the record. The
            // error points at the tagged node, however deep, and names the held key as its path.
            if (const Node* tagged = find_own_tag(*entry.value))
                return std::unexpected(
                    ReadError(std::string(untagged_enum_input), tagged->mark()).within(std::string(*key)));
            held.push_back(HeldKey{*key, entry.value});
            continue;
        }
        // Tested before the handler is called, so a second occurrence is refused before it can
        // overwrite what the first one stored.
        if (std::find(seen.begin(), seen.end(), *key) != seen.end())
            return std::unexpected(yaml::duplicate_field(*key, *entry.key));
        seen.push_back(*key);
        ReadResult<void> read = on_field(*key, *entry.value);
        if (!read) return std::unexpected(std::move(read.error()).within(std::string(*key)));
    }
    return held;
}

// The value of a key that occurs exactly once among the held keys and holds
// a text (a scalar the core schema types as text).
std::optional<std::string> single_text(const std::vector<HeldKey>& held, std::string_view key) {
    const Node* found = nullptr;
    for (const HeldKey& entry : held) {
        if (entry.key != key) continue;
        // A repeated key counts as unusable, even when both values are the same, since nothing
        // says which one is meant.
        if (found) return std::nullopt;
        found = entry.value;
    }
    // Numbers, booleans and nulls do not count as text: `local: 12` gives nothing, while `local:
    // "12"` gives "12".
    if (!found || !found->is_scalar() || yaml::resolve_scalar(*found).kind != ScalarValue::Kind::text)
        return std::nullopt;
    return std::string(found->text());
}

// Tries repository, then uri, then local, and takes the first that is usable. A key whose value is
// not one text, or not a URL where one is needed, does not fail but falls through to the next:
// `repository: 5` beside `local: charts/a` gives the local path. The local text is not checked
// here.
std::optional<ChartLocation> decide_location(const std::vector<HeldKey>& held) {
    if (auto text = single_text(held, "repository")) {
        if (auto url = Url::parse(*text)) return ChartLocation{ChartLocation::Repository{std::move(*url)}};
    }
    if (auto text = single_text(held, "uri")) {
        if (auto url = Url::parse(*text)) return ChartLocation{ChartLocation::Uri{std::move(*url)}};
    }
    if (auto text = single_text(held, "local")) return ChartLocation{ChartLocation::Local{std::move(*text)}};
    return std::nullopt;
}

// Gives the conversion the plain shape of a one-node reader, so that read_record_map can call it
// for each entry.
ReadResult<nlohmann::json> read_json_value(const Node& node) { return yaml::yaml_to_value(node); }

// A null here means no values at all and not a JSON null. The catalog's own `values` entries do
// not pass through this step; they go straight to read_json_value.
ReadResult<std::optional<nlohmann::json>> read_optional_json(const Node& node) {
    if (yaml::is_null(node)) return std::optional<nlohmann::json>();
    auto value = read_json_value(node);
    if (!value) return failure(std::move(value));
    return std::optional<nlohmann::json>(std::move(*value));
}

constexpr std::string_view reference_expected = "a value-provider id string or a `{ id, transform }` map";

// Accepts a short and a long form: `metrics` gives that id without a transform, and `{id: metrics,
// transform: {...}}` gives both. The short form must be text by type, so a bare `12` is refused,
// while `id: 12` in the long form is read as "12".
ReadResult<ValueProviderRef> read_value_provider_ref(const Node& node) {
    if (node.is_scalar() && !has_own_tag(node) && yaml::resolve_scalar(node).kind == ScalarValue::Kind::text)
        return ValueProviderRef{std::string(node.text()), std::nullopt};
    if (!node.is_mapping() || has_own_tag(node))
        return std::unexpected(invalid_type(node, reference_expected, catalog_form));
    static constexpr std::array<std::string_view, 2> reference_fields{"id", "transform"};
    std::optional<std::string> id;
    std::optional<TextMap> transform;
    // The two optionals also serve as the marks for duplicates, so each must be filled as soon as
    // its value was read. The keys may come in either order, and a missing id is noticed only
    // after the last entry.
    for (const NodeEntry& entry : node.entries()) {
        auto key = read_text(*entry.key);
        if (!key) return failure(std::move(key));
        if (*key == "id") {
            if (id) return std::unexpected(yaml::duplicate_field("id", *entry.key));
            auto text = read_text(*entry.value);
            if (!text) return std::unexpected(std::move(text.error()).within("id"));
            id = std::move(*text);
        } else if (*key == "transform") {
            if (transform) return std::unexpected(yaml::duplicate_field("transform", *entry.key));
            // This is the form without the null case: a `transform` followed by nothing gives an
            // empty map that is present, not an absent one.
            auto map = read_transform_map(*entry.value);
            if (!map) return std::unexpected(std::move(map.error()).within("transform"));
            transform = std::move(*map);
        } else {
            // Here an unknown key is refused at once, in contrast to charts and operators, where
            // it might still decide the location.
            return std::unexpected(ReadError(fmt::format("unknown field `{}`, expected {}", yaml::message_excerpt(*key),
                                                         yaml::one_of(reference_fields)),
                                             entry.key->mark()));
        }
    }
    if (!id) return std::unexpected(missing_field("id", node));
    return ValueProviderRef{std::move(*id), std::move(transform)};
}

// Reads a chart in two steps: the listed fields go straight into the Chart, and the other keys are
// held back until decide_location picks the location from them. Name, version and a usable
// location are required.
ReadResult<Chart> read_chart(const Node& node) {
    auto entries = yaml::record_entries(node, "struct Chart", catalog_form);
    if (!entries) return failure(std::move(entries));
    Chart chart;
    bool has_name = false, has_version = false;
    auto held = read_fields_holding_back(
        *entries, {"name", "version", "values", "secret-providers", "value-providers", "namespace", "timeout"},
        [&](std::string_view key, const Node& value) -> ReadResult<void> {
            if (key == "name" || key == "version") {
                auto text = read_text(value);
                if (!text) return failure(std::move(text));
                (key == "name" ? chart.name : chart.version) = std::move(*text);
                (key == "name" ? has_name : has_version) = true;
            } else if (key == "values") {
                auto values = read_optional_json(value);
                if (!values) return failure(std::move(values));
                chart.values = std::move(*values);
            } else if (key == "secret-providers") {
                auto ids = read_list<std::string>(value, read_text);
                if (!ids) return failure(std::move(ids));
                chart.secret_providers = std::move(*ids);
            } else if (key == "value-providers") {
                auto references = read_list<ValueProviderRef>(value, read_value_provider_ref);
                if (!references) return failure(std::move(references));
                chart.value_providers = std::move(*references);
            } else {
                // Takes the two keys left over, namespace and timeout. The timeout is stored as
                // its text and is not interpreted here.
                auto text = yaml::read_optional_text(value, catalog_form);
                if (!text) return failure(std::move(text));
                (key == "namespace" ? chart.namespace_ : chart.timeout) = std::move(*text);
            }
            return {};
        });
    if (!held) return failure(std::move(held));
    if (auto missing = first_missing(node, {{"name", has_name}, {"version", has_version}}))
        return std::unexpected(std::move(*missing));
    // Comes after the check for missing fields, so a chart that lacks both its version and a
    // location is reported for the version. Held keys other than the chosen one are dropped
    // without an error. When none is usable, the error points at the whole chart, as no single key
    // is to blame.
    auto location = decide_location(*held);
    if (!location)
        return std::unexpected(ReadError("data did not match any variant of untagged enum ChartLocation", node.mark()));
    chart.location = std::move(*location);
    return chart;
}

// Works like read_chart, with two differences: the namespace is required, and the held keys may
// name a manifest path for kubectl in place of a Helm location.
ReadResult<Operator> read_operator(const Node& node) {
    auto entries = yaml::record_entries(node, "struct Operator", catalog_form);
    if (!entries) return failure(std::move(entries));
    Operator op;
    bool has_name = false, has_version = false, has_namespace = false;
    auto held = read_fields_holding_back(*entries, {"name", "version", "namespace", "values"},
                                         [&](std::string_view key, const Node& value) -> ReadResult<void> {
                                             if (key == "values") {
                                                 auto values = read_optional_json(value);
                                                 if (!values) return failure(std::move(values));
                                                 op.values = std::move(*values);
                                                 return {};
                                             }
                                             // Only the three required texts get this far, since
                                             // `values` has already returned; the last branch
                                             // below therefore stands for namespace.
                                             auto text = read_text(value);
                                             if (!text) return failure(std::move(text));
                                             if (key == "name") op.name = std::move(*text), has_name = true;
                                             else if (key == "version")
                                                 op.version = std::move(*text), has_version = true;
                                             else op.namespace_ = std::move(*text), has_namespace = true;
                                             return {};
                                         });
    if (!held) return failure(std::move(held));
    if (auto missing =
            first_missing(node, {{"name", has_name}, {"version", has_version}, {"namespace", has_namespace}}))
        return std::unexpected(std::move(*missing));
    // A location key wins over kubectl_yaml_path when both are given.
    if (auto location = decide_location(*held)) {
        // Only a usable location counts as given: a `repository` that is not a URL, with no other
        // location key, falls through to kubectl_yaml_path when that is there.
        op.method.kind = DeploymentMethod::Helm{std::move(*location)};
    } else if (auto path = single_text(*held, "kubectl_yaml_path")) {
        op.method.kind = DeploymentMethod::Kubectl{std::move(*path)};
    } else {
        return std::unexpected(
            ReadError("data did not match any variant of untagged enum DeploymentMethod", node.mark()));
    }
    return op;
}

// ---- modules ---------------------------------------------------------------

ReadResult<std::optional<std::uint64_t>> read_forecast(const Node& node) {
    // Null stands for no forecast. For a number, the limit passed below is the largest value of
    // the type itself, so no tighter range is set here.
    if (yaml::is_null(node)) return std::optional<std::uint64_t>();
    auto seconds = yaml::read_unsigned(node, std::numeric_limits<std::uint64_t>::max(), "u64", catalog_form);
    if (!seconds) return failure(std::move(seconds));
    return std::optional<std::uint64_t>(*seconds);
}

// Reads one module and, through `children`, the modules nested in it. Id, name, version, namespace
// and description are required at every level, so a child does not inherit them from its parent.
// Dependencies are stored as ids and are not matched against the modules of the catalog here.
ReadResult<BundleDeployer> read_module(const Node& node) {
    auto entries = yaml::record_entries(node, "struct BundleDeployer", catalog_form);
    if (!entries) return failure(std::move(entries));
    BundleDeployer module;
    bool has_id = false, has_name = false, has_version = false, has_namespace = false, has_description = false;
    auto read = yaml::read_fields(
        *entries,
        {"id", "name", "version", "namespace", "description", "system", "charts", "operators", "resources", "forecast",
         "dependencies", "children"},
        [&](std::string_view key, const Node& value) -> ReadResult<void> {
            if (key == "id") {
                auto id = yaml::read_uuid(value, catalog_form);
                if (!id) return failure(std::move(id));
                module.id = *id;
                has_id = true;
            } else if (key == "name" || key == "version" || key == "namespace" || key == "description") {
                auto text = read_text(value);
                if (!text) return failure(std::move(text));
                if (key == "name") module.name = std::move(*text), has_name = true;
                else if (key == "version") module.version = std::move(*text), has_version = true;
                else if (key == "namespace") module.namespace_ = std::move(*text), has_namespace = true;
                else module.description = std::move(*text), has_description = true;
            } else if (key == "system") {
                auto system = yaml::read_bool(value, catalog_form);
                if (!system) return failure(std::move(system));
                module.system = *system;
            } else if (key == "charts") {
                auto charts = read_list<Chart>(value, read_chart);
                if (!charts) return failure(std::move(charts));
                module.charts = std::move(*charts);
            } else if (key == "operators") {
                auto operators = read_list<Operator>(value, read_operator);
                if (!operators) return failure(std::move(operators));
                module.operators = std::move(*operators);
            } else if (key == "resources") {
                // This key takes no null case of its own, unlike forecast: to go without
                // resources, a module leaves the key out.
                auto resources = read_resources(value);
                if (!resources) return failure(std::move(resources));
                module.resources = std::move(*resources);
            } else if (key == "forecast") {
                auto forecast = read_forecast(value);
                if (!forecast) return failure(std::move(forecast));
                module.forecast = *forecast;
            } else if (key == "dependencies") {
                auto ids = yaml::yaml_deserialize_uuid_list(value, catalog_form);
                if (!ids) return failure(std::move(ids));
                module.dependencies = std::move(*ids);
            } else {
                // The last branch stands for `children` and makes the function recursive by way of
                // read_list. A fault deep down thus carries the index and key of each level above
                // it. A key added to the list above needs its own branch before this one.
                auto children = read_list<BundleDeployer>(value, read_module);
                if (!children) return failure(std::move(children));
                module.children = std::move(*children);
            }
            return {};
        });
    if (!read) return failure(std::move(read));
    if (auto missing = first_missing(node, {{"id", has_id},
                                            {"name", has_name},
                                            {"version", has_version},
                                            {"namespace", has_namespace},
                                            {"description", has_description}}))
        return std::unexpected(std::move(*missing));
    return module;
}

}  // namespace

// Reads the whole catalog from the root node. Only `bundles` is required, and the key alone is
// enough: with nothing after it, it gives an empty list and still counts as seen.
ReadResult<Bundle> read_bundle_catalog(const Node& root) {
    auto entries = yaml::record_entries(root, "struct Bundle", catalog_form);
    if (!entries) return failure(std::move(entries));
    Bundle catalog;
    bool has_bundles = false;
    auto read =
        yaml::read_fields(*entries, {"bundles", "values", "secret-providers", "value-providers"},
                          [&](std::string_view key, const Node& value) -> ReadResult<void> {
                              if (key == "bundles") {
                                  auto modules = read_list<BundleDeployer>(value, read_module);
                                  if (!modules) return failure(std::move(modules));
                                  catalog.bundles = std::move(*modules);
                                  has_bundles = true;
                              } else if (key == "values") {
                                  auto values = read_record_map<nlohmann::json>(value, read_json_value);
                                  if (!values) return failure(std::move(values));
                                  catalog.values = std::move(*values);
                              } else if (key == "secret-providers") {
                                  auto providers = read_record_map<SecretProviderConfig>(value, read_secret_provider);
                                  if (!providers) return failure(std::move(providers));
                                  catalog.secret_providers = std::move(*providers);
                              } else {
                                  auto providers = read_record_map<ValueProviderConfig>(value, read_value_provider);
                                  if (!providers) return failure(std::move(providers));
                                  catalog.value_providers = std::move(*providers);
                              }
                              return {};
                          });
    if (!read) return failure(std::move(read));
    if (!has_bundles) return std::unexpected(missing_field("bundles", root));
    // Left for last because the rule counts over the whole catalog, providers and modules
    // together. No single node is at fault, so the error takes the mark of the root.
    if (auto fault = catalog_rules_fault(catalog)) return std::unexpected(ReadError(std::move(*fault), root.mark()));
    return catalog;
}

// Checks what can be judged only on a finished catalog. It works on the Bundle and not on nodes,
// so it also suits a catalog that did not come from YAML, and it returns a bare message without a
// position. No value means no fault; a catalog with exactly the permitted number of maps passes.
std::optional<std::string> catalog_rules_fault(const Bundle& catalog) {
    // Each map is evaluated in a process of its own at deploy, and the
    // static check goes through all of them.
    if (const std::size_t maps = transform_maps_of(catalog).size(); maps > max_catalog_transform_maps)
        return fmt::format("the catalog holds {} transform maps, more than the {} it may hold", maps,
                           max_catalog_transform_maps);
    return std::nullopt;
}

namespace {

// The shared parser reads a text without any document as an empty document;
// the catalog must have one, so a text read as empty is looked at again. Only
// a text the shared parser has read is, so that its bounds (the directives
// among them) hold before libyaml reads a byte.
std::optional<yaml::ReadError> missing_document(std::string_view text) {
    yaml_parser_t parser;
    // A parser that cannot be set up proves nothing about the text, so no document is reported as
    // missing and the caller goes on with the tree it has.
    if (!yaml_parser_initialize(&parser)) return std::nullopt;
    // libyaml reads from the caller's buffer and does not copy it; the view stays valid until the
    // parser is deleted below.
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    std::optional<yaml::ReadError> missing;
    for (;;) {
        yaml_event_t event;
        // A failed parse leaves no event to delete, and it is not taken as a missing document.
        if (!yaml_parser_parse(&parser, &event)) break;
        // The type and position are copied out before the event is deleted, since deleting clears
        // it. libyaml counts lines and columns from zero and the marks here from one, so 0 and 0
        // become 1 and 1.
        const yaml_event_type_t type = event.type;
        const yaml::Mark mark{event.start_mark.line + 1, event.start_mark.column + 1};
        yaml_event_delete(&event);
        if (type == YAML_STREAM_START_EVENT) continue;
        // The end of the stream straight after its start means there was no document, as in a text
        // that holds only comments. Any other event, such as the document start that `---` gives,
        // ends the loop with nothing missing.
        if (type == YAML_STREAM_END_EVENT)
            missing = yaml::ReadError("unexpected end of input: the text holds no YAML document", mark);
        break;
    }
    // Every way out of the loop is a break, so the parser's memory is released here in all cases.
    yaml_parser_delete(&parser);
    return missing;
}

// The tree of a catalog's one document.
base::Result<yaml::Document> parse_catalog_document(std::string_view text, const yaml::DocumentLimits& limits) {
    auto document = yaml::parse_yaml(text, limits);
    if (!document) return base::fail(document.error().text());
    // A blank text and a lone `---` both have an empty root, and only the first lacks a document.
    // The second passes this test and is judged by read_bundle_catalog like any other root.
    if (document->root().is_empty_plain())
        if (auto missing = missing_document(text)) return base::fail(missing->text());
    return std::move(*document);
}

// The boundary between the two kinds of error: a ReadError becomes plain text here, so callers
// further up can show the position and path but no longer take them apart.
base::Result<Bundle> read_catalog_document(const yaml::Document& document) {
    auto catalog = read_bundle_catalog(document.root());
    if (!catalog) return base::fail(catalog.error().text());
    return std::move(*catalog);
}

// A catalog as a file or a request holds it, refused when it would grow
// past a rendered catalog's bounds on its way through its rendering.
base::Result<Bundle> read_renderable_catalog(std::string_view text) {
    // Declared outside the block so that the document tree is destroyed at its end, before the
    // footprint is worked out. The Bundle outlives the tree, so nothing stored in it may refer to
    // a node or its text.
    base::Result<Bundle> catalog;
    {
        auto document = parse_catalog_document(
            text, yaml::limits_for_text(text.size(), max_catalog_file_bytes, max_catalog_text_bytes));
        if (!document) return std::unexpected(std::move(document.error()));
        catalog = read_catalog_document(*document);
    }
    if (!catalog) return catalog;
    // Measured on the finished Bundle and not on the length of the text, so a text that is within
    // the file bounds can still be refused here.
    if (auto fault = rendering_footprint_fault(catalog_footprint(*catalog))) return base::fail(std::move(*fault));
    return catalog;
}

}  // namespace

// The catalog gets its own copy of the text, so the caller's buffer need not outlive the call. The
// copy is made only after success, which spares it for a text that is refused.
base::Result<Bundle> parse_bundle_catalog(std::string_view text) {
    auto catalog = read_renderable_catalog(text);
    if (catalog) catalog->source_text = std::make_shared<const std::string>(text);
    return catalog;
}

// Shares the caller's string and makes no copy of it. The pointer must not be null, as it is
// dereferenced at once, and it is moved only after reading, because the reader works on a view of
// the string it holds.
base::Result<Bundle> parse_bundle_catalog(std::shared_ptr<const std::string> text) {
    auto catalog = read_renderable_catalog(*text);
    if (catalog) catalog->source_text = std::move(text);
    return catalog;
}

// Reads the output of a rendering, under the bounds for rendered catalogs. The footprint check is
// left out, as it concerns growth during a rendering that has already taken place, and source_text
// is not set. The text is taken by value so that it can be released midway; a caller should move
// it in, or its own copy stays in memory.
base::Result<Bundle> parse_rendered_bundle_catalog(std::string text) {
    auto document =
        parse_catalog_document(text, yaml::DocumentLimits{max_rendered_catalog_values, max_rendered_catalog_bytes});
    // The tree holds its own texts: the rendering, which may be as large as
    // all of them, goes before the values are made.
    std::string().swap(text);
    // Tested after the text is released, so that a failed parse gives the memory back just as
    // early.
    if (!document) return std::unexpected(std::move(document.error()));
    return read_catalog_document(*document);
}

}  // namespace installer_commons::engine::catalog
