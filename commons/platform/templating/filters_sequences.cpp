// The filters that take lists, mappings and strings apart or put them
// together: length, first, last, random, list, reverse, join, sort, unique,
// min, max, sum, batch, slice, dictsort, items and groupby. Where Jinja gives
// a generator (reverse of a list, unique, batch, slice, items) the result is
// a sequence that iterates once and cannot be printed, as a generator.

#include "commons/platform/templating/access.h"
#include "commons/platform/templating/failure.h"
#include "commons/platform/templating/filter_support.h"
#include "commons/platform/templating/operators.h"
#include "commons/platform/templating/python_text.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_set>

namespace installer_commons::platform::templating::detail {
namespace {

// Lenient undefined counts as 0 and is tested first, before json() is read. An engine object
// answers for itself and fails when it has no length. The other branches rely on invalid not
// returning.
Value filter_length(const Value& input, const BoundArguments&, const CallSite& site) {
    if (input.is_lenient_undefined()) return Value::of(0);
    if (input.is_object()) {
        if (auto length = input.object().length()) return Value::of(*length);
        invalid(site, fmt::format("{} has no length", input.object().kind_phrase()));
    }
    const Json& json = input.json();
    // A text is measured in code points, not bytes, so a character stored in several bytes counts
    // once.
    if (json.is_string()) return Value::of(code_point_count(json.get_ref<const std::string&>()));
    if (json.is_array() || json.is_object()) return Value::of(json.size());
    invalid(site, fmt::format("{} has no length", type_name(json)));
}

// An engine object is asked for a single item through take_next instead of being collected whole
// by items_of. Json input goes through items_of and is read by position. Empty input gives an
// undefined value, not an error, so a later default filter can still replace it.
Value filter_first(const Value& input, const BoundArguments&, const CallSite& site) {
    if (input.is_object()) {
        // The result is dropped: the call is made for the failure items_of reports on an object
        // that cannot be iterated.
        if (!input.object().is_iterable()) items_of(input, "first", site);
        if (auto item = input.object().take_next()) return std::move(*item);
        return Value::undefined("the sequence passed to 'first' is empty");
    }
    InputItems items = items_of(input, "first", site);
    if (items.empty()) return Value::undefined("the sequence passed to 'first' is empty");
    return items[0];
}

// Engine objects are refused before items_of is reached, even those that can be iterated forwards.
// Empty input gives undefined, and that test also keeps size() - 1 from wrapping round.
Value filter_last(const Value& input, const BoundArguments&, const CallSite& site) {
    if (input.is_object())
        invalid(site, fmt::format("filter 'last' cannot go backwards through {}", input.object().kind_phrase()));
    InputItems items = items_of(input, "last", site);
    if (items.empty()) return Value::undefined("the sequence passed to 'last' is empty");
    return items[items.size() - 1];
}

// Python's random.choice: any item of a list or string; a mapping has
// items to choose from only when it is empty (it is indexed by position).
Value filter_random(const Value& input, const BoundArguments&, const CallSite& site) {
    if (input.is_object())
        invalid(site, fmt::format("filter 'random' cannot choose from {}", input.object().kind_phrase()));
    // The lenient test comes first so that json() is not asked of an undefined value. An empty
    // mapping passes here and ends as undefined below, like an empty list.
    if (!input.is_lenient_undefined() && input.json().is_object() && !input.json().empty())
        invalid(site, "filter 'random' chooses by position, which a mapping has not");
    InputItems items = items_of(input, "random", site);
    if (items.empty()) return Value::undefined("the sequence passed to 'random' is empty");
    // Both bounds of the distribution are inclusive, hence size() - 1. The emptiness test above
    // must stay before it, since 0 - 1 would wrap to the largest size_t.
    std::uniform_int_distribution<std::size_t> pick(0, items.size() - 1);
    // The draw uses the runtime's own generator, so the choice depends on its state and advances
    // it.
    return items[pick(site.runtime.random())];
}

Value filter_list(const Value& input, const BoundArguments&, const CallSite& site) {
    // The groups shape is carried over by hand, because the list is built anew. Without it, the
    // result of groupby would lose its mark on passing through this filter.
    const bool groups = input.shape() == Value::Shape::groups;
    return make_list(items_of(input, "list", site).take(), site)
        .with_shape(groups ? Value::Shape::groups : Value::Shape::plain);
}

// The kind of result follows the input: a string gives a string, a list or mapping a one-pass
// sequence, and an engine object a list.
Value filter_reverse(const Value& input, const BoundArguments&, const CallSite& site) {
    if (input.is_json() && input.json().is_string()) {
        // The string is turned round by the items that items_of cuts it into, not by bytes, which
        // would tear apart characters of several bytes.
        InputItems characters = items_of(input, "reverse", site);
        std::string out;
        // The index is unsigned and cannot go below 0, so the loop counts from size() down to 1
        // and reads i - 1.
        for (std::size_t i = characters.size(); i > 0; --i)
            out += characters[i - 1].json().get_ref<const std::string&>();
        return Value::of(std::move(out)).with_markup(input.is_markup());
    }
    // Numbers, booleans and none stop here, so that the message names what reverse accepts.
    if (input.is_json() && !input.json().is_array() && !input.json().is_object())
        invalid(site, fmt::format("filter 'reverse' needs a list, mapping or string, not {}", type_name(input)));
    std::vector<Value> items = items_of(input, "reverse", site).take();
    std::reverse(items.begin(), items.end());
    // A filter's sequence cannot be reversed in place: Jinja makes a list.
    if (input.is_object()) return make_list(items, site);
    return make_sequence(std::move(items), "reverse");
}

// The order matters in this and the other parameter arrays: the filters fetch their arguments by
// position, so arguments[1] is the attribute here. Moving a name means changing the indexes in the
// function too.
constexpr std::array<std::string_view, 2> join_parameters{"d", "attribute"};
// Works in two passes over the items: the first settles whether the result is markup, the second
// writes it. With autoescape on, a plain separator and the items 'a<b' (plain) and '<i>' (safe),
// the first pass finds the safe item; the second then escapes 'a<b' and the separator and copies
// '<i>' as it is.
Value filter_join(const Value& input, const BoundArguments& arguments, const CallSite& site) {
    // Any separator is used as its text, as Jinja converts it.
    if (arguments.has(0) && arguments[0].is_undefined() && !arguments[0].is_lenient_undefined())
        undefined_error(site, arguments[0]);
    if (arguments.has(0) && arguments[0].is_object())
        invalid(site, fmt::format("filter 'join' cannot join with {}", arguments[0].object().kind_phrase()));
    // Without an argument the items are joined with nothing between them. Undefined and object
    // separators have been refused above, except lenient undefined, which goes on to text_of.
    const std::string separator = arguments.has(0) ? text_of(arguments[0], site) : "";
    const AttributePath path =
        absent_or_none(arguments, 1) ? AttributePath() : AttributePath::parse(arguments[1], "join", site);
    InputItems items = items_of(input, "join", site);
    // Where output is escaped, a safe separator or item makes the whole safe,
    // the other parts escaped, as Jinja joins there.
    bool markup = false;
    if (site.autoescape) {
        markup = arguments.has(0) && arguments[0].is_markup();
        // The search ends at the first safe item and does not start at all when the separator is
        // already safe. It must finish before anything is written, since a safe item at the end
        // changes how the first one is written.
        for (std::size_t i = 0; !markup && i < items.size(); ++i) {
            const Value item = path.empty() ? items[i] : path.lookup(items[i], site);
            markup = item.is_markup();
        }
    }
    // The separator needs escaping only when an item made the result safe; a separator that is
    // markup itself is copied unchanged.
    const bool escape_separator = markup && !(arguments.has(0) && arguments[0].is_markup());
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        // The separator goes before each item but the first, so none trails and a single item is
        // joined without it.
        if (i > 0) append_within(out, separator, escape_separator, site);
        const Value item = path.empty() ? items[i] : path.lookup(items[i], site);
        // This test must come before the general one below, as it can name the item's position
        // (counted from 0) and the attribute. A path that is not empty implies that arguments[1]
        // was given, so reading it here is sound.
        if (item.is_undefined() && !path.empty()) {
            raise(TemplateErrorKind::undefined_value,
                  fmt::format("item {} of the joined list has no attribute {}", i, key_text(arguments[1].json())),
                  site.template_name(), site.line);
        }
        if (item.is_undefined()) undefined_error(site, item);
        if (item.is_object()) invalid(site, fmt::format("filter 'join' cannot join {}", item.object().kind_phrase()));
        // A text is escaped directly, while any other value is printed first and its printed form
        // escaped.
        if (markup && !item.is_markup()) {
            const Json& json = item.json();
            append_within(out, json.is_string() ? json.get_ref<const std::string&>() : printed_within(json, site), true,
                          site);
        } else {
            // Reached when the result is plain, or when the item is already markup and must not be
            // escaped a second time.
            append_printed_within(out, item.json(), site);
        }
    }
    return Value::of(std::move(out)).with_markup(markup);
}

// The sort key of an item: the values at the comma-separated attributes,
// or the item itself, texts without case unless asked.
std::vector<AttributePath> attribute_paths(const BoundArguments& arguments, std::size_t index, std::string_view filter,
                                           const CallSite& site) {
    // An empty result means that no attribute was asked for; sort_key then uses the item itself.
    std::vector<AttributePath> paths;
    if (absent_or_none(arguments, index)) return paths;
    const Value& attribute = arguments[index];
    if (attribute.is_json() && attribute.json().is_string()) {
        const std::string& text = attribute.json().get_ref<const std::string&>();
        // The number of paths is one more than the number of commas. It is checked before the text
        // is cut up, so an overlong list fails before its paths are built.
        check_item_count(1 + static_cast<std::size_t>(std::count(text.begin(), text.end(), ',')), site);
        for (std::size_t at = 0;;) {
            // When no comma is left, find gives npos and min turns it into the end of the text.
            // For 'a,b.c' the first round finds 1 and takes 'a'; the second starts at 2, gets 5
            // and takes 'b.c', then stops. A trailing comma leaves an empty last piece, which is
            // parsed as well.
            const std::size_t comma = std::min(text.find(',', at), text.size());
            paths.push_back(AttributePath::parse(Value::of(text.substr(at, comma - at)), filter, site));
            if (comma >= text.size()) break;
            at = comma + 1;
        }
    } else {
        // An attribute that is not a text, such as a position, is one path and is never split.
        paths.push_back(AttributePath::parse(attribute, filter, site));
    }
    return paths;
}

// A single path gives the bare value, not a list of one. Case folding is applied to each part
// before the list is made, so texts inside a compound key follow case_sensitive too.
Value sort_key(const Value& item, const std::vector<AttributePath>& paths, bool case_sensitive, const CallSite& site) {
    if (paths.empty()) return case_folded(item, case_sensitive, site);
    if (paths.size() == 1) return case_folded(paths.front().lookup(item, site), case_sensitive, site);
    // Several attributes compare as a list of their values.
    std::vector<Value> parts;
    for (const AttributePath& path : paths) parts.push_back(case_folded(path.lookup(item, site), case_sensitive, site));
    return make_list(parts, site);
}

constexpr std::array<std::string_view, 3> sort_parameters{"reverse", "case_sensitive", "attribute"};
// Sorts positions, not items. Each key is computed once, keys[i] belonging to items[i], and
// sort_values fills order with indexes. Keys 3, 1, 2 give the order 1, 2, 0, and the items are
// then copied out in that order, so they come back unchanged even where their keys were folded.
Value filter_sort(const Value& input, const BoundArguments& arguments, const CallSite& site) {
    const bool reverse = bool_argument(arguments, 0, false, site);
    const bool case_sensitive = bool_argument(arguments, 1, false, site);
    const std::vector<AttributePath> paths = attribute_paths(arguments, 2, "sort", site);
    InputItems items = items_of(input, "sort", site);
    std::vector<Value> keys;
    keys.reserve(items.size());
    for (const Value& item : items) keys.push_back(sort_key(item, paths, case_sensitive, site));
    std::vector<std::size_t> order;
    sort_values(keys, order, reverse, site, true);
    std::vector<Value> sorted;
    sorted.reserve(items.size());
    for (std::size_t index : order) sorted.push_back(items[index]);
    // Sorting the result of groupby keeps its shape, as filter_list does.
    const bool groups = input.shape() == Value::Shape::groups;
    return make_list(sorted, site).with_shape(groups ? Value::Shape::groups : Value::Shape::plain);
}

// The keys unique has seen, as Python's hashing tells them apart: 1, 1.0
// and true are one key. A text is its own key, held where it is: copying a
// long text to hash it would double what the filter holds. Hashing and
// comparing texts are charged by the bytes they read, collisions included.
class SeenKeys {
public:
    // Both functors receive the address of reading_, so hashing and comparing inside the set add
    // to a counter this object can reset and charge. The call site is held by reference and must
    // outlive the set.
    explicit SeenKeys(const CallSite& site) : site_(site), texts_(0, TextHash{&reading_}, TextEqual{&reading_}) {}
    // The set's functions point at the reading of this object.
    SeenKeys(const SeenKeys&) = delete;
    SeenKeys& operator=(const SeenKeys&) = delete;

    // Whether `key` is new; it must outlive this set when it is a text.
    bool insert(const Value& key) {
        if (key.is_undefined()) undefined_error(site_, key);
        if (key.is_object())
            invalid(site_, fmt::format("{} cannot be compared for uniqueness", key.object().kind_phrase()));
        const Json& json = key.json();
        if (json.is_array() || json.is_object())
            invalid(site_,
                    fmt::format("a {} cannot be told apart by hashing, as filter 'unique' does", type_name(json)));
        // NaN is unequal to itself, so every NaN is new to Python's set.
        if (json.is_number_float() && std::isnan(json.get<double>())) return true;
        // The counter is cleared for each key, so that bytes already charged are not charged
        // again.
        reading_ = Reading{};
        // Texts and other values live in separate sets, so a text such as 'i1' cannot clash with
        // the encoded key of the number 1.
        const bool inserted = json.is_string() ? texts_.insert(json.get_ref<const std::string&>()).second
                                               : others_.insert(other_key(json)).second;
        // The charge follows the insertion because the bytes compared on collisions are known only
        // then. Keys that are not texts leave the reading at its cleared state.
        site_.charge_read(reading_);
        return inserted;
    }

private:
    // The call operator is const, as the set needs; the count can still grow because it is reached
    // through a pointer.
    struct TextHash {
        Reading* reading;
        std::size_t operator()(std::string_view text) const {
            reading->bytes += text.size();
            return std::hash<std::string_view>()(text);
        }
    };
    struct TextEqual {
        Reading* reading;
        bool operator()(std::string_view one, std::string_view other) const {
            // Texts of different length are unequal without a look at their bytes, so only pairs
            // of equal length are counted.
            if (one.size() == other.size()) reading->bytes += one.size();
            return one == other;
        }
    };

    // Builds a text that is equal for values Python treats as equal. The first letter separates
    // none, whole numbers and the rest: 1, 1.0 and true all become 'i1', while 2.5 gets the prefix
    // 'f'. NaN does not arrive here, as insert returns before.
    static std::string other_key(const Json& json) {
        if (json.is_null()) return "n";
        // A boolean is replaced by 1 or 0 before printing; printed as a boolean it would no longer
        // match the number.
        if (is_integral(json)) return "i" + printed(json.is_boolean() ? Json(json.get<bool>() ? 1 : 0) : json);
        const double number = json.get<double>();
        // The bounds are -2^63, included, and 2^63, excluded: casting a double outside them to
        // int64_t is undefined. The upper test is strict because 2^63 - 1 has no exact double.
        // Minus zero passes and becomes 'i0', the same key as 0.
        if (number == std::trunc(number) && number >= -9223372036854775808.0 && number < 9223372036854775808.0)
            return "i" + std::to_string(static_cast<std::int64_t>(number));
        // Whole numbers from 2^63 up to, but not including, 2^64 fit only the unsigned type, and
        // must match integers of that size.
        if (number == std::trunc(number) && number >= 0 && number < 18446744073709551616.0)
            return "i" + std::to_string(static_cast<std::uint64_t>(number));
        // What remains are fractions, infinities and whole numbers too large for either integer
        // type.
        return "f" + printed(json);
    }

    const CallSite& site_;
    // Declared before texts_, whose functors hold its address, so it is constructed before the set
    // and destroyed after it.
    Reading reading_;
    // Holds views, not copies: the texts belong to the keys the caller passes to insert.
    std::unordered_set<std::string_view, TextHash, TextEqual> texts_;
    // These keys are encoded by other_key, so the set owns their texts.
    std::unordered_set<std::string> others_;
};

constexpr std::array<std::string_view, 2> unique_parameters{"case_sensitive", "attribute"};
// Keeps the first item for each key, in input order. The folded key decides and the original item
// is returned: 'A', 'a', 'b' without case_sensitive gives 'A', 'b'.
Value filter_unique(const Value& input, const BoundArguments& arguments, const CallSite& site) {
    const bool case_sensitive = bool_argument(arguments, 0, false, site);
    const AttributePath path =
        absent_or_none(arguments, 1) ? AttributePath() : AttributePath::parse(arguments[1], "unique", site);
    InputItems items = items_of(input, "unique", site);
    // The set sees the keys' texts where they are, so the keys stay.
    std::vector<Value> keys;
    // With room reserved for every item, push_back does not reallocate, and the keys stay in place
    // while the set views their texts.
    keys.reserve(items.size());
    // Declared after keys, so it is destroyed before the texts it refers to.
    SeenKeys seen(site);
    std::vector<Value> kept;
    for (const Value& item : items) {
        keys.push_back(case_folded(path.empty() ? item : path.lookup(item, site), case_sensitive, site));
        // The key is inserted from its place in the vector; a temporary would leave the set with a
        // dangling view.
        if (seen.insert(keys.back())) kept.push_back(item);
    }
    return make_sequence(std::move(kept), "unique");
}

// min and max: the first item whose key no other item's key beats.
Value extreme(const Value& input, const BoundArguments& arguments, bool largest, std::string_view filter,
              const CallSite& site) {
    const bool case_sensitive = bool_argument(arguments, 0, false, site);
    const AttributePath path =
        absent_or_none(arguments, 1) ? AttributePath() : AttributePath::parse(arguments[1], filter, site);
    InputItems items = items_of(input, filter, site);
    // Empty input gives undefined, and the test must come before items[0] is read below.
    if (items.empty()) return Value::undefined(fmt::format("the sequence passed to '{}' is empty", filter));
    std::size_t best = 0;
    Value best_key = case_folded(path.empty() ? items[0] : path.lookup(items[0], site), case_sensitive, site);
    for (std::size_t i = 1; i < items.size(); ++i) {
        Value key = case_folded(path.empty() ? items[i] : path.lookup(items[i], site), case_sensitive, site);
        const int ordering = compare_values(key, best_key, site);
        // Both comparisons are strict, so a tie keeps the earlier item. For max over 2, 5, 5 the
        // second item wins, and the third compares as 0 and changes nothing.
        if (largest ? ordering > 0 : ordering < 0) {
            best = i;
            best_key = std::move(key);
        }
    }
    // The item itself is returned, not the folded key or the attribute value it was compared by.
    return items[best];
}

constexpr std::array<std::string_view, 2> extreme_parameters{"case_sensitive", "attribute"};
Value filter_min(const Value& input, const BoundArguments& arguments, const CallSite& site) {
    return extreme(input, arguments, false, "min", site);
}
Value filter_max(const Value& input, const BoundArguments& arguments, const CallSite& site) {
    return extreme(input, arguments, true, "max", site);
}

constexpr std::array<std::string_view, 2> sum_parameters{"attribute", "start"};
// The start value (0) plus every item with +, as Python's sum().
Value filter_sum(const Value& input, const BoundArguments& arguments, const CallSite& site) {
    const AttributePath path =
        absent_or_none(arguments, 0) ? AttributePath() : AttributePath::parse(arguments[0], "sum", site);
    // The start value is also the result when there are no items.
    Value total = arguments.has(1) ? arguments[1] : Value::of(0);
    for (const Value& item : items_of(input, "sum", site)) {
        // The running total is always the left operand, which matters for values whose + depends
        // on order. Which types can be added is left to binary_operation.
        total = binary_operation("+", total, path.empty() ? item : path.lookup(item, site), site);
    }
    return total;
}

constexpr std::array<std::string_view, 2> batch_parameters{"linecount", "fill_with"};
// Lists of `linecount` items; the last one filled up with `fill_with` when
// it is given (and not none).
Value filter_batch(const Value& input, const BoundArguments& arguments, const CallSite& site) {
    if (!arguments.has(0)) invalid(site, "filter 'batch' needs the number of items a batch holds");
    const std::int64_t size = integer_argument(arguments, 0, "batch", "linecount", site);
    const bool fill = !absent_or_none(arguments, 1);
    std::vector<Value> batches;
    std::vector<Value> current;
    for (Value& item : items_of(input, "batch", site)) {
        // A full batch is stored only when a further item arrives, so the last batch, full or not,
        // is left for the code after the loop. Five items with a linecount of 2 store two batches
        // here and leave one item over.
        if (static_cast<std::int64_t>(current.size()) == size) {
            batches.push_back(make_list(current, site));
            current.clear();
        }
        current.push_back(std::move(item));
    }
    if (!current.empty()) {
        // Skipped for empty input, which gives no batches at all, and for a last batch that is
        // already full. Past this test size is larger than a count of at least 1, so the casts to
        // an unsigned type below keep its value.
        if (fill && static_cast<std::int64_t>(current.size()) < size) {
            // The size comes from the template, so it is checked and the added items are charged
            // before resize allocates them.
            check_size(static_cast<std::size_t>(size), site);
            site.charge(static_cast<std::size_t>(size) - current.size());
            current.resize(static_cast<std::size_t>(size), arguments[1]);
        }
        batches.push_back(make_list(current, site));
    }
    return make_sequence(std::move(batches), "batch");
}

constexpr std::array<std::string_view, 2> slice_parameters{"slices", "fill_with"};
// `slices` lists of nearly equal length, the first ones one longer; those
// that are shorter get `fill_with` when it is given (and not none).
Value filter_slice(const Value& input, const BoundArguments& arguments, const CallSite& site) {
    if (!arguments.has(0)) invalid(site, "filter 'slice' needs the number of slices");
    const std::int64_t slices = integer_argument(arguments, 0, "slice", "slices", site);
    const bool fill = !absent_or_none(arguments, 1);
    InputItems items = items_of(input, "slice", site);
    // Must come before the division below. An input that cannot be iterated is reported first, as
    // items_of has already run.
    if (slices == 0) invalid(site, "filter 'slice' cannot cut into zero slices");
    const auto length = static_cast<std::int64_t>(items.size());
    // Python's floor division and remainder, for a negative count too.
    std::int64_t per_slice = length / slices;
    std::int64_t with_extra = length % slices;
    // C++ rounds the quotient towards zero, Python downwards. For 7 items and -2 slices C++ gives
    // -3 with remainder 1; the signs of remainder and divisor differ, so this becomes -4 with
    // remainder -1. A negative count then gives an empty result, since the loop below does not
    // run.
    if (with_extra != 0 && ((with_extra < 0) != (slices < 0))) {
        per_slice -= 1;
        with_extra += slices;
    }
    // A negative count is raised to 0 first, as the cast would turn it into a huge size.
    check_size(static_cast<std::size_t>(std::max<std::int64_t>(slices, 0)), site);
    std::vector<Value> out;
    std::int64_t offset = 0;
    // The offset counts the longer slices so far. For 7 items in 3 slices, per_slice is 2 and
    // with_extra is 1, so the ranges are 0 to 3, 3 to 5 and 5 to 7, end excluded.
    for (std::int64_t number = 0; number < slices; ++number) {
        site.charge();
        const std::int64_t start = std::clamp<std::int64_t>(offset + number * per_slice, 0, length);
        // Must stand between start and end: start counts the longer slices before this one, end
        // counts this one as well.
        if (number < with_extra) ++offset;
        const std::int64_t end = std::clamp<std::int64_t>(offset + (number + 1) * per_slice, 0, length);
        std::vector<Value> part;
        for (std::int64_t i = start; i < end; ++i) part.push_back(items[static_cast<std::size_t>(i)]);
        // At most one fill value is added to a slice. When the items divide evenly with_extra is
        // 0, so every slice gets one: 6 items in 3 slices become three lists of 3.
        if (fill && number >= with_extra) part.push_back(arguments[1]);
        out.push_back(make_list(part, site));
    }
    return make_sequence(std::move(out), "slice");
}

// Gives a reference into the input, which must outlive its use. Undefined input gets its own
// error, before json() is read.
const Json& mapping_of(const Value& input, std::string_view filter, const CallSite& site) {
    if (input.is_undefined()) undefined_error(site, input);
    // The two is_object calls differ: on the value it means an engine object, on its json a
    // mapping.
    if (input.is_object() || !input.json().is_object())
        invalid(site, fmt::format("filter '{}' needs a mapping, not {}", filter, type_name(input)));
    return input.json();
}

// Shared by dictsort and items, so both give lists of two with the key first.
Value pair(const Value& mapping, const std::string& key, const Json& value, const CallSite& site) {
    return make_list({Value::of(key), mapping.child(value)}, site);
}

constexpr std::array<std::string_view, 3> dictsort_parameters{"case_sensitive", "by", "reverse"};
// The [key, value] pairs of a mapping, sorted by key or by value.
Value filter_dictsort(const Value& input, const BoundArguments& arguments, const CallSite& site) {
    const bool case_sensitive = bool_argument(arguments, 0, false, site);
    const std::string by = arguments.has(1) ? string_argument(arguments, 1, "dictsort", "by", site) : "key";
    // Checked before the mapping is read, so a misspelt choice fails even when the mapping is
    // empty.
    if (by != "key" && by != "value") invalid(site, "filter 'dictsort' sorts by 'key' or 'value' only");
    const bool reverse = bool_argument(arguments, 2, false, site);
    const Json& mapping = mapping_of(input, "dictsort", site);
    std::vector<Value> pairs;
    std::vector<Value> keys;
    for (auto it = mapping.begin(); it != mapping.end(); ++it) {
        pairs.push_back(pair(input, it.key(), *it, site));
        // Filled in step with pairs, so that one index from order fits both. Folding touches only
        // this sort key; the pair keeps the text as written.
        keys.push_back(case_folded(by == "key" ? Value::of(it.key()) : input.child(*it), case_sensitive, site));
    }
    std::vector<std::size_t> order;
    sort_values(keys, order, reverse, site);
    std::vector<Value> sorted;
    for (std::size_t index : order) sorted.push_back(pairs[index]);
    return make_list(sorted, site);
}

// The [key, value] pairs of a mapping; nothing for an undefined value, as
// in Jinja, even the strict one.
Value filter_items(const Value& input, const BoundArguments&, const CallSite& site) {
    // Must come before mapping_of, which raises an error for undefined values.
    if (input.is_undefined()) return make_sequence({}, "items");
    const Json& mapping = mapping_of(input, "items", site);
    std::vector<Value> pairs;
    for (auto it = mapping.begin(); it != mapping.end(); ++it) pairs.push_back(pair(input, it.key(), *it, site));
    site.charge_items(pairs.size());
    return make_sequence(std::move(pairs), "items");
}

constexpr std::array<std::string_view, 3> groupby_parameters{"attribute", "default", "case_sensitive"};
// The items sorted by an attribute and grouped by its value: a list of
// [grouper, items] pairs, which a template reaches as `group.grouper` and
// `group.list` too. Without case_sensitive texts group without case, and the
// grouper has the case of the group's first item.
Value filter_groupby(const Value& input, const BoundArguments& arguments, const CallSite& site) {
    if (!arguments.has(0)) invalid(site, "filter 'groupby' needs the attribute to group by");
    const AttributePath path = AttributePath::parse(arguments[0], "groupby", site);
    const bool has_default = !absent_or_none(arguments, 1);
    const bool case_sensitive = bool_argument(arguments, 2, false, site);
    // Gives the attribute unfolded, with the default standing in where one was passed. It serves
    // twice: for the sort keys, and for the grouper shown to the template.
    const auto grouper = [&](const Value& item) {
        return path.lookup(item, site, has_default ? &arguments[1] : nullptr);
    };
    InputItems items = items_of(input, "groupby", site);
    std::vector<Value> keys;
    for (const Value& item : items) keys.push_back(case_folded(grouper(item), case_sensitive, site));
    std::vector<std::size_t> order;
    // Sorting brings equal keys together, which the single pass below depends on: it compares
    // neighbours and would otherwise open a second group for the same value.
    sort_values(keys, order, false, site);
    std::vector<Value> groups;
    // Each round takes one run of equal keys, from i up to but not including end, and then jumps
    // to end. The sorted keys a, a, b give the runs 0 to 2 and 2 to 3. Empty input gives an empty
    // list.
    for (std::size_t i = 0; i < order.size();) {
        std::size_t end = i + 1;
        while (end < order.size() && compare("==", keys[order[end]], keys[order[i]], site)) ++end;
        std::vector<Value> members;
        for (std::size_t j = i; j < end; ++j) members.push_back(items[order[j]]);
        // The stored keys are folded unless case_sensitive is set, so the attribute is looked up
        // again to give the grouper its original case.
        const Value key = case_sensitive ? keys[order[i]] : grouper(items[order[i]]);
        const Value list = make_list(members, site);
        groups.push_back(make_list({key, list}, site));
        i = end;
    }
    // The shape marks the outer list as groups; filter_list and filter_sort look for it and pass
    // it on.
    return make_list(groups, site).with_shape(Value::Shape::groups);
}

constexpr std::array<std::string_view, 2> default_parameters{"default_value", "boolean"};
Value filter_default(const Value& input, const BoundArguments& arguments, const CallSite& site) {
    // Undefined input is replaced without looking at the second argument, and truthy is reached
    // only for defined values. An empty text is thus returned as it is by default, and replaced
    // when boolean is true.
    const bool replace = input.is_undefined() || (bool_argument(arguments, 1, false, site) && !truthy(input));
    if (!replace) return input;
    return arguments.has(0) ? arguments[0] : Value::of("");
}

}  // namespace

// Adds the table entries by which these filters are found. The names count and length share one
// function, as do d and default. Three entries take any undefined input because their functions
// handle it themselves: d, default and items. Only dictsort refuses it, and the rest accept the
// lenient kind. A new filter needs the parameter array whose order its function reads.
void add_sequence_filters(std::vector<FilterSpec>& filters) {
    constexpr auto refused = UndefinedInput::refused;
    constexpr auto lenient = UndefinedInput::lenient;
    constexpr auto any = UndefinedInput::any;
    filters.insert(filters.end(), {
                                      {"batch", batch_parameters, lenient, true, false, filter_batch},
                                      {"count", no_parameters, lenient, true, false, filter_length},
                                      {"d", default_parameters, any, true, false, filter_default},
                                      {"default", default_parameters, any, true, false, filter_default},
                                      {"dictsort", dictsort_parameters, refused, true, false, filter_dictsort},
                                      {"first", no_parameters, lenient, true, false, filter_first},
                                      {"groupby", groupby_parameters, lenient, true, false, filter_groupby},
                                      {"items", no_parameters, any, true, false, filter_items},
                                      {"join", join_parameters, lenient, true, false, filter_join},
                                      {"last", no_parameters, lenient, true, false, filter_last},
                                      {"length", no_parameters, lenient, true, false, filter_length},
                                      {"list", no_parameters, lenient, true, false, filter_list},
                                      {"max", extreme_parameters, lenient, true, false, filter_max},
                                      {"min", extreme_parameters, lenient, true, false, filter_min},
                                      {"random", no_parameters, lenient, true, false, filter_random},
                                      {"reverse", no_parameters, lenient, true, false, filter_reverse},
                                      {"slice", slice_parameters, lenient, true, false, filter_slice},
                                      {"sort", sort_parameters, lenient, true, false, filter_sort},
                                      {"sum", sum_parameters, lenient, true, false, filter_sum},
                                      {"unique", unique_parameters, lenient, true, false, filter_unique},
                                  });
}

}  // namespace installer_commons::platform::templating::detail
