#pragma once
// A value of the expression language: null, bool, int, uint, double, string,
// bytes, list, map, timestamp, duration or type. Strings, bytes, lists and
// maps are immutable and shared, so copying a value never copies its content;
// that keeps comprehensions over large data cheap and makes the evaluator's
// size accounting match the memory really used.

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace installer_commons::platform::cel {

// A point in time: seconds since 1970-01-01T00:00:00Z and nanoseconds within
// the second (0..999999999). Valid from year 1 to year 9999.
struct Timestamp {
    std::int64_t seconds = 0;
    std::int32_t nanos = 0;
    friend auto operator<=>(const Timestamp&, const Timestamp&) = default;
};

// A signed span of time: seconds and nanoseconds of the same sign
// (|nanos| < 10^9). Valid within ±(2^63 - 1) nanoseconds, about ±292 years.
struct Duration {
    std::int64_t seconds = 0;
    std::int32_t nanos = 0;
    friend auto operator<=>(const Duration&, const Duration&) = default;
};

// The value of a type name such as `int` or `google.protobuf.Timestamp`.
struct TypeValue {
    std::string name;
    friend bool operator==(const TypeValue&, const TypeValue&) = default;
};

enum class ValueKind { null, boolean, int64, uint64, double_, string, bytes, list, map, timestamp, duration, type };

class Value;

// Orders map keys: bools, then numbers (int and uint compared by value, so 1
// and 1u are the same key), then strings. A string key is also found by its
// text alone, which spares a lookup by field name the general comparison.
struct MapKeyLess {
    using is_transparent = void;
    bool operator()(const Value& a, const Value& b) const;
    bool operator()(const Value& a, std::string_view b) const;
    bool operator()(std::string_view a, const Value& b) const;
};

using List = std::vector<Value>;
using Map = std::map<Value, Value, MapKeyLess>;

class Value {
public:
    Value() = default;  // null
    static Value null() { return {}; }
    static Value boolean(bool b) { return Value(Data(b)); }
    static Value int64(std::int64_t i) { return Value(Data(i)); }
    static Value uint64(std::uint64_t u) { return Value(Data(u)); }
    static Value double_(double d) { return Value(Data(d)); }
    static Value string(std::string s) {
        return Value(Data(StringBox{std::make_shared<const std::string>(std::move(s))}));
    }
    static Value bytes(std::string b) {
        return Value(Data(BytesBox{std::make_shared<const std::string>(std::move(b))}));
    }
    static Value list(List elements) { return Value(Data(std::make_shared<const List>(std::move(elements)))); }
    static Value map(Map entries) { return Value(Data(std::make_shared<const Map>(std::move(entries)))); }
    static Value timestamp(Timestamp t) { return Value(Data(t)); }
    static Value duration(Duration d) { return Value(Data(d)); }
    static Value type(std::string name) { return Value(Data(TypeValue{std::move(name)})); }

    ValueKind kind() const { return static_cast<ValueKind>(data_.index()); }
    bool is(ValueKind k) const { return kind() == k; }

    // Accessors; each requires the matching kind.
    bool as_bool() const { return std::get<bool>(data_); }
    std::int64_t as_int() const { return std::get<std::int64_t>(data_); }
    std::uint64_t as_uint() const { return std::get<std::uint64_t>(data_); }
    double as_double() const { return std::get<double>(data_); }
    const std::string& as_string() const { return *std::get<StringBox>(data_).text; }
    const std::string& as_bytes() const { return *std::get<BytesBox>(data_).text; }
    const List& as_list() const { return *std::get<std::shared_ptr<const List>>(data_); }
    const Map& as_map() const { return *std::get<std::shared_ptr<const Map>>(data_); }
    Timestamp as_timestamp() const { return std::get<Timestamp>(data_); }
    Duration as_duration() const { return std::get<Duration>(data_); }
    const std::string& as_type() const { return std::get<TypeValue>(data_).name; }

    // The language's type name of this value: "int", "list", "null_type",
    // "google.protobuf.Timestamp", …
    std::string_view type_name() const;

private:
    struct StringBox {
        std::shared_ptr<const std::string> text;
    };
    struct BytesBox {
        std::shared_ptr<const std::string> text;
    };
    // The order of the alternatives follows ValueKind.
    using Data = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, StringBox, BytesBox,
                              std::shared_ptr<const List>, std::shared_ptr<const Map>, Timestamp, Duration, TypeValue>;
    explicit Value(Data data) : data_(std::move(data)) {}
    Data data_;
};

std::string_view type_name(ValueKind kind);

// Language equality: numbers compare by value across int, uint and double
// (NaN equals nothing); lists and maps compare element by element; values of
// different kinds are unequal. The evaluator's own walk is charged to its
// budget as it goes (functions.h).
bool equals(const Value& a, const Value& b);

// Ordering for <, <=, >, >=: numbers across int, uint and double, strings and
// bytes by bytes, bools, timestamps, durations. Nothing when the two cannot be
// ordered (different kinds, or kinds without order); unordered with a NaN.
std::optional<std::partial_ordering> compare(const Value& a, const Value& b);

// Whether a value may be a map key (bool, int, uint, string).
bool is_map_key(const Value& v);

// Finds `key` in a map; an integral double finds the int or uint key of the
// same value. Null when absent.
const Value* find_key(const Map& map, const Value& key);
// Finds the string key `name`: a field selection.
const Value* find_key(const Map& map, std::string_view name);

// A short readable form for test failures and error messages: 1, 2u, 1.5,
// "a", b"\x00", [1, 2], {"k": 1}, timestamp("…"), duration("…"), int.
std::string debug_string(const Value& v);

}  // namespace installer_commons::platform::cel
