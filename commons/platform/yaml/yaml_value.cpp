/*
 * Builds YamlValue trees from parsed nodes and defines how such values compare. Two functions call
 * each other down the tree: read deals with a node's own tag and wraps the result, while
 * read_untagged converts the content and calls read for each child. Mapping keys are read as full
 * values too, and finding repeats among them relies on the equality defined here.
 */
#include "commons/platform/yaml/yaml_value.h"

#include <bit>
#include <unordered_set>

#include <fmt/core.h>

#include "commons/platform/yaml/read_error.h"
#include "commons/platform/yaml/yaml_node.h"
#include "commons/platform/yaml/yaml_scalar.h"

namespace installer_commons::platform::yaml {

// Equality compares the held alternative first, so 0 and above must be stored unsigned: integer(5)
// then equals unsigned_integer(5).
YamlValue YamlValue::integer(std::int64_t value) {
    if (value >= 0) return YamlValue(static_cast<std::uint64_t>(value));
    return YamlValue(value);
}

YamlValue YamlValue::tagged(std::string tag, YamlValue value) {
    return YamlValue(TaggedBox{std::make_shared<const Tagged>(Tagged{std::move(tag), std::move(value)})});
}

const YamlValue::Tagged* YamlValue::as_tagged() const {
    const auto* box = std::get_if<TaggedBox>(&value_);
    return box ? box->tagged.get() : nullptr;
}

YamlValue& YamlValue::add(std::string key, YamlValue value) {
    // A value that is not yet a mapping is replaced by an empty one, and what it held is lost.
    // Repeated keys are not looked for here.
    if (!std::holds_alternative<Mapping>(value_)) value_ = Mapping{};
    std::get<Mapping>(value_).emplace_back(YamlValue::text(std::move(key)), std::move(value));
    return *this;
}

// Compares what the pointers lead to, so two values read separately are equal when tag and content
// match. Neither pointer may be null.
bool operator==(const YamlValue::TaggedBox& a, const YamlValue::TaggedBox& b) {
    return a.tagged->tag == b.tagged->tag && a.tagged->value == b.tagged->value;
}

bool operator==(const YamlValue& a, const YamlValue& b) {
    // Without this test the floating-point branch could dereference a null pointer for b. By bits,
    // 0.0 and -0.0 differ; numbers nested in collections follow the same rule, as their elements
    // compare through this operator.
    if (a.value_.index() != b.value_.index()) return false;
    if (const double* x = a.as_floating())
        return std::bit_cast<std::uint64_t>(*x) == std::bit_cast<std::uint64_t>(*b.as_floating());
    return a.value_ == b.value_;
}

namespace {

// The tag as a writer would spell it again. A local tag whose name begins
// with '!' ("!%21int" reads as "!!int") would read back as the core tag its
// shorthand spells, so it is kept verbatim.
std::string written_tag(std::string_view tag) {
    constexpr std::string_view core = "tag:yaml.org,2002:";
    // Must come before the single "!" test, which would also match: "!!int" held as a local name
    // becomes "!<!!int>", while "tag:yaml.org,2002:int" becomes "!!int".
    if (tag.starts_with("!!") && tag.size() > 2) return fmt::format("!<{}>", tag);
    if (tag.starts_with('!')) return std::string(tag);
    if (tag.starts_with(core)) return fmt::format("!!{}", tag.substr(core.size()));
    return fmt::format("!<{}>", tag);
}

// Sequence, mapping and tagged keys have no short form and share the general wording at the end.
std::string key_for_message(const YamlValue& key) {
    if (const auto* text = key.as_text()) return "with key " + quoted_excerpt(*text);
    if (const auto* value = key.as_unsigned()) return fmt::format("with key {}", *value);
    if (const auto* value = key.as_signed()) return fmt::format("with key {}", *value);
    if (const auto* value = key.as_bool()) return fmt::format("with key {}", *value);
    if (const auto* value = key.as_floating()) return fmt::format("with key {}", format_float(*value));
    if (key.is_null()) return "with key null";
    return "in YAML map";
}

std::expected<YamlValue, ReadError> read_untagged(const Node& node);

std::expected<YamlValue, ReadError> read(const Node& node) {
    // A core-schema tag is not kept as a wrapper; on a scalar it has its effect in resolve_scalar.
    if (!node.has_tag() || node.has_core_schema_tag()) return read_untagged(node);
    if (node.tag() == "!") return std::unexpected(ReadError("empty YAML tag is not allowed", node.mark()));
    auto inner = read_untagged(node);
    if (!inner) return std::unexpected(std::move(inner.error()));
    return YamlValue::tagged(written_tag(node.tag()), std::move(*inner));
}

std::expected<YamlValue, ReadError> read_untagged(const Node& node) {
    if (node.is_sequence()) {
        YamlValue::Sequence items;
        items.reserve(node.items().size());
        for (std::size_t i = 0; i < node.items().size(); ++i) {
            auto item = read(*node.items()[i]);
            if (!item) return std::unexpected(std::move(item.error()).within(i));
            items.push_back(std::move(*item));
        }
        return YamlValue::sequence(std::move(items));
    }
    if (node.is_mapping()) {
        YamlValue::Mapping entries;
        entries.reserve(node.entries().size());
        // Text keys are checked through a set so that a large mapping stays
        // linear; the rare keys of other kinds are compared one by one.
        std::unordered_set<std::string> text_keys;
        std::vector<std::size_t> other_keys;
        for (const NodeEntry& entry : node.entries()) {
            auto key = read(*entry.key);
            if (!key) return std::unexpected(std::move(key.error()));
            bool repeated = false;
            if (const std::string* text = key->as_text()) {
                repeated = !text_keys.insert(*text).second;
            } else {
                // Keys compare as resolved values: 16 and 0x10 are repeats, but 16 and '16' are
                // not, since the quoted one is a text. The index noted next points at an entry not
                // yet added; it is valid by the next key, because a failure in between returns.
                for (std::size_t index : other_keys) repeated = repeated || entries[index].first == *key;
                other_keys.push_back(entries.size());
            }
            if (repeated)
                return std::unexpected(ReadError("duplicate entry " + key_for_message(*key), entry.key->mark()));
            auto value = read(*entry.value);
            if (!value) {
                // A key of another kind appears in the path as written, such as 0x10 rather than
                // 16.
                const std::string* text = key->as_text();
                return std::unexpected(std::move(value.error()).within(text ? *text : std::string(entry.key->text())));
            }
            entries.emplace_back(std::move(*key), std::move(*value));
        }
        return YamlValue::mapping(std::move(entries));
    }
    const ScalarValue value = resolve_scalar(node);
    switch (value.kind) {
        case ScalarValue::Kind::null: return YamlValue::null();
        case ScalarValue::Kind::boolean: return YamlValue::boolean(value.boolean);
        case ScalarValue::Kind::unsigned_integer: return YamlValue::unsigned_integer(value.unsigned_integer);
        case ScalarValue::Kind::signed_integer: return YamlValue::integer(value.signed_integer);
        case ScalarValue::Kind::big_integer: return std::unexpected(ReadError("integer out of range", node.mark()));
        // Infinities and not-a-number are kept as they are, unlike in yaml_to_value.
        case ScalarValue::Kind::floating: return YamlValue::floating(value.floating);
        case ScalarValue::Kind::text: break;
    }
    return YamlValue::text(std::string(node.text()));
}

}  // namespace

std::expected<YamlValue, ReadError> read_yaml_value(const Node& node) { return read(node); }

}  // namespace installer_commons::platform::yaml
