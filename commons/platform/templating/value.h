#pragma once
// The values a template computes with: a JSON value, shared or borrowed, one
// of the engine's own objects (functions, the loop, namespaces, cyclers,
// joiners, the sequences some filters give), or the undefined value with the
// reason it is undefined. Internal to the template engine.

#include <compare>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace installer_commons::platform::templating::detail {

using Json = nlohmann::json;

class Object;

// How big a JSON value is: how deep its lists and mappings nest, and what
// copying it costs: one for each value it holds (itself included) and one
// for every 64 bytes of text (mapping keys included).
struct Extent {
    std::uint32_t depth = 0;
    std::uint64_t weight = 1;
};

class Value {
public:
    Value() = default;
    Value(const Value&) = default;
    Value(Value&&) noexcept = default;
    Value& operator=(const Value&) = default;
    Value& operator=(Value&&) noexcept = default;
    // Releases an object without recursion (see value.cpp): objects hold
    // values that hold objects, in chains as long as a template cares to
    // build.
    ~Value();

    // Undefined, with the text an error shows when the value is used.
    static Value undefined(std::string reason);
    // The value of an inline if whose condition is false and that has no
    // else part. Jinja gives it its lenient undefined even under strict
    // rules, and so does this engine: it prints as nothing, is false, has
    // length 0, iterates nothing, equals only its like, and reads as the
    // empty text in the text filters; an attribute or item of it, arithmetic
    // and ordering with it are errors.
    static Value lenient_undefined(std::string reason);
    // Owns its JSON value.
    static Value of(Json json);
    // A value built from values whose extent is known.
    static Value of(Json json, Extent extent);
    // A text marked as safe HTML (what Jinja calls Markup): escaping leaves
    // it alone, and text added to it with + is escaped.
    static Value markup(std::string text);
    // Refers to a JSON value that outlives the rendering (the context).
    static Value view(const Json& json);
    static Value object(std::shared_ptr<Object> object);

    // A value inside this one (a member or an element); keeps this value's
    // storage alive for as long as the child lives.
    Value child(const Json& inner) const;

    bool is_undefined() const { return kind_ == Kind::undefined; }
    bool is_lenient_undefined() const { return kind_ == Kind::undefined && lenient_; }
    bool is_object() const { return kind_ == Kind::object; }
    bool is_json() const { return kind_ == Kind::json; }
    const Json& json() const { return *data_; }
    Object& object() const { return *object_; }
    const std::shared_ptr<Object>& object_pointer() const { return object_; }
    const std::string& undefined_reason() const { return reason_; }
    bool is_markup() const { return markup_; }
    // The same text, marked or unmarked.
    Value with_markup(bool markup) const;

    // The value's extent, when known without looking: values made by the
    // engine know it, values of the context and parts of values do not.
    std::optional<Extent> extent() const { return extent_known_ ? std::optional<Extent>(extent_) : std::nullopt; }

    // The groups of the groupby filter are pairs a template reaches as
    // `group.grouper` and `group.list` as well as `group[0]` and `group[1]`;
    // the mark travels from the list of groups to each group taken from it.
    // A tuple literal is a list that the % operator takes as its several
    // arguments, as Python takes a tuple.
    enum class Shape : std::uint8_t { plain, group, groups, tuple };
    Shape shape() const { return shape_; }
    Value with_shape(Shape shape) const;

private:
    enum class Kind : std::uint8_t { undefined, json, object };
    std::shared_ptr<const Json> data_;
    std::shared_ptr<Object> object_;
    std::string reason_;
    Extent extent_;
    bool extent_known_ = false;
    Kind kind_ = Kind::undefined;
    bool lenient_ = false;
    bool markup_ = false;
    Shape shape_ = Shape::plain;
};

// One of the engine's objects: what a template can do with it beyond
// passing it around. Objects compare by identity and are true.
class Object {
public:
    virtual ~Object() = default;
    // "a function", "a loop", "a namespace", ... for error texts.
    virtual std::string kind_phrase() const = 0;
    // The attribute `name`, or nothing.
    virtual std::optional<Value> attribute(std::string_view name) const;
    virtual bool is_callable() const { return false; }
    // Only the sequences of filters iterate; an object that does takes its
    // items here, once: Jinja's generators are spent by the first pass.
    virtual bool is_iterable() const { return false; }
    virtual std::vector<Value> take_items() { return {}; }
    // The next item only, spent as the others are (first, `in`); nothing
    // once all are spent.
    virtual std::optional<Value> take_next() { return std::nullopt; }
    // The length of an object that has one (the loop has).
    virtual std::optional<std::size_t> length() const { return std::nullopt; }
    // Drops the values a template set in it (a namespace's members, what a
    // loop's changed() last saw), and with them any cycle through it.
    virtual void drop_values() {}

private:
    friend class Value;
    // While the last value of this object is released, the object waits
    // here for its turn, holding itself, in a list of the thread's objects
    // waiting; releasing it allocates nothing.
    std::shared_ptr<Object> held_while_waiting_;
    Object* next_waiting_ = nullptr;
};

// The items a value yields when iterated (by a for loop or a filter), in
// order: list elements, mapping keys, the code points of a string, or the
// items of a filter's sequence (which are then spent); none for the lenient
// undefined; nothing for any other kind.
std::optional<std::vector<Value>> iteration_items(const Value& value);
// How many items iterating the value makes, when it is a text, list or
// mapping (or the lenient undefined); counting a text costs a pass over it.
std::optional<std::size_t> item_count(const Value& value);

// "none", "boolean", "integer", "float", "string", "list" or "mapping".
std::string_view type_name(const Json& json);
// As above, and the object's or undefined's kind for the others.
std::string type_name(const Value& value);

// "none", "a string", "an integer", ... for "x is ..." in error texts.
std::string kind_phrase(const Json& json);
std::string kind_phrase(const Value& value);

bool is_number(const Json& json);  // integers and floats
// Numbers as arithmetic sees them: booleans count as the integers 0 and 1,
// as in Python.
bool is_numeric(const Json& json);
bool is_integral(const Json& json);  // integers and booleans
// An integer or boolean as a number wide enough for any sum or product of two.
__int128 wide_integer(const Json& json);

// The text a value prints as: strings as they are, true/false, "null" for
// none, numbers in their shortest round-trip form (floats keep a ".0" so they
// read back as floats; NaN is "nan" whatever its sign), lists and mappings as
// compact JSON.
void append_printed(std::string& out, const Json& json);
std::string printed(const Json& json);
std::string float_text(double number);
// What the tojson filter writes before an item for each level it stands at:
// `unit` `repeat` times (an integer indent is that many spaces, a text
// indent the text once).
struct JsonIndent {
    std::string unit;
    std::size_t repeat = 1;
};
// The tojson filter's form; without an indent everything is on one line.
// Stops soon after the text passes `limit` bytes, for the caller to refuse it.
std::string html_safe_json(const Json& json, const std::optional<JsonIndent>& indent, std::size_t limit);

bool truthy(const Json& json);
bool truthy(const Value& value);  // undefined values are false, objects true

// What comparing two values went through: the values visited and the bytes
// of text compared. Comparing is charged by it, as its cost grows with the
// values and not with the number of comparisons.
struct Reading {
    std::size_t items = 0;
    std::size_t bytes = 0;
};
// Equality across kinds as Python sees it: 1 == 1.0 == true, but "1" != 1.
bool equal(const Json& left, const Json& right, Reading& reading);
// Equality of any two values: objects by identity, the lenient undefined
// only with its like. Neither may be the strict undefined.
bool equal(const Value& left, const Value& right, Reading& reading);
// -1, 0 or 1; nothing when the two cannot be ordered, as Python's < cannot
// order two nones or two mappings even when they are equal. One pass over
// both: a list is ordered by its first item unequal to the other's.
std::optional<std::partial_ordering> order(const Json& left, const Json& right, Reading& reading);

// The extent of `json`, its depth counted no further than `limit` + 1 (and
// its weight no deeper).
Extent measure(const Json& json, std::uint32_t limit);
// The weight of one value without what it holds.
std::uint64_t own_weight(const Json& json);

// UTF-8 helpers: the length in bytes of the code point starting at `at`
// (a stray byte counts as one), and the number of code points.
std::size_t code_point_length(std::string_view text, std::size_t at);
std::size_t code_point_count(std::string_view text);

}  // namespace installer_commons::platform::templating::detail
