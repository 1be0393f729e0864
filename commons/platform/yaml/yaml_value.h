#pragma once
// A YAML value held whole: null, boolean, integer, floating-point number,
// text, sequence, mapping (entries in document order, keys of any kind) or a
// value carrying a local tag. It keeps what a free-form value of a document
// needs to be written back in the form it was read, and it is what the
// writer emits: documents are written by building one of these.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "commons/platform/yaml/read_error.h"

namespace installer_commons::platform::yaml {

class Node;

class YamlValue {
public:
    struct Null {
        friend bool operator==(Null, Null) = default;
    };
    using Sequence = std::vector<YamlValue>;
    using Mapping = std::vector<std::pair<YamlValue, YamlValue>>;
    struct Tagged;

    YamlValue() = default;  // null
    static YamlValue null() { return YamlValue(); }
    static YamlValue boolean(bool value) { return YamlValue(value); }
    static YamlValue integer(std::int64_t value);
    static YamlValue unsigned_integer(std::uint64_t value) { return YamlValue(value); }
    static YamlValue floating(double value) { return YamlValue(value); }
    static YamlValue text(std::string value) { return YamlValue(std::move(value)); }
    static YamlValue sequence(Sequence items = {}) { return YamlValue(std::move(items)); }
    static YamlValue mapping(Mapping entries = {}) { return YamlValue(std::move(entries)); }
    // The tag as written, with its "!" ("!Name").
    static YamlValue tagged(std::string tag, YamlValue value);

    bool is_null() const { return std::holds_alternative<Null>(value_); }
    const bool* as_bool() const { return std::get_if<bool>(&value_); }
    // Integers 0 and above are held unsigned, those below 0 signed.
    const std::uint64_t* as_unsigned() const { return std::get_if<std::uint64_t>(&value_); }
    const std::int64_t* as_signed() const { return std::get_if<std::int64_t>(&value_); }
    const double* as_floating() const { return std::get_if<double>(&value_); }
    const std::string* as_text() const { return std::get_if<std::string>(&value_); }
    const Sequence* as_sequence() const { return std::get_if<Sequence>(&value_); }
    const Mapping* as_mapping() const { return std::get_if<Mapping>(&value_); }
    const Tagged* as_tagged() const;

    // Appends an entry to a mapping value (the order of calls is the written
    // order).
    YamlValue& add(std::string key, YamlValue value);

    // Floating-point numbers compare by bits, so that a not-a-number read back
    // equals the one written.
    friend bool operator==(const YamlValue& a, const YamlValue& b);

    // Holds a tagged value behind a pointer (a value cannot contain itself).
    struct TaggedBox {
        std::shared_ptr<const Tagged> tagged;  // immutable once made, so sharing is copying
        friend bool operator==(const TaggedBox& a, const TaggedBox& b);
    };

private:
    using Variant =
        std::variant<Null, bool, std::uint64_t, std::int64_t, double, std::string, Sequence, Mapping, TaggedBox>;
    template <typename T>
    explicit YamlValue(T value) : value_(std::move(value)) {}
    Variant value_;
};

struct YamlValue::Tagged {
    std::string tag;
    YamlValue value;
};

// Reads a node whole as a free-form value: plain scalars are resolved by the
// core schema, quoted ones are texts, mapping entries keep their order, local
// tags stay with their value. A mapping holding the same key twice fails with
// "duplicate entry with key …"; an empty tag ("!" alone) fails with
// "empty YAML tag is not allowed"; an integer beyond 64 bits fails with
// "integer out of range".
std::expected<YamlValue, ReadError> read_yaml_value(const Node& node);

}  // namespace installer_commons::platform::yaml
