/*
 * Helpers the filters share: they read and check arguments, turn an input into items, build lists,
 * mappings and one-pass sequences from results, and classify, fold, compare and sort values.
 * Unusable input goes to undefined_error or invalid, and the code after such a call counts on it
 * not returning. The call site is passed along so that work can be charged and errors placed, in
 * several helpers before the costly step is taken.
 */
#include "commons/platform/templating/filter_support.h"

#include "commons/base/utf8.h"
#include "commons/platform/templating/failure.h"
#include "commons/platform/templating/unicode_text.h"

#include <fmt/core.h>

#include <algorithm>
#include <limits>

namespace installer_commons::platform::templating::detail {

// A lenient undefined value becomes empty text before its JSON is asked for.
std::string text_of(const Value& input, const CallSite& site) {
    if (input.is_lenient_undefined()) return "";
    return printed_within(input.json(), site);
}

// Leaving an argument out and passing none mean the same here. A value that is not JSON counts as
// given.
bool absent_or_none(const BoundArguments& arguments, std::size_t index) {
    if (!arguments.has(index)) return true;
    const Value& value = arguments[index];
    return value.is_json() && value.json().is_null();
}

// Goes by truthiness, so the argument need not be a boolean. The fallback serves only an absent
// argument: an explicit none is judged by truthy instead. A lenient undefined value is judged so
// too, while a strict one is an error.
bool bool_argument(const BoundArguments& arguments, std::size_t index, bool fallback, const CallSite& site) {
    if (!arguments.has(index)) return fallback;
    const Value& value = arguments[index];
    if (value.is_undefined() && !value.is_lenient_undefined()) undefined_error(site, value);
    return truthy(value);
}

// Reads the argument without asking has(), so a caller with an optional parameter checks that
// first. Even a lenient undefined value is refused here, unlike in bool_argument. The JSON is
// returned by reference, so the arguments must outlive its use.
const Json& defined_argument(const BoundArguments& arguments, std::size_t index, const CallSite& site) {
    const Value& value = arguments[index];
    if (value.is_undefined()) undefined_error(site, value);
    if (value.is_object()) invalid(site, fmt::format("{} cannot be an argument here", value.object().kind_phrase()));
    return value.json();
}

std::string string_argument(const BoundArguments& arguments, std::size_t index, std::string_view filter,
                            std::string_view parameter, const CallSite& site) {
    const Json& value = defined_argument(arguments, index, site);
    if (!value.is_string()) {
        invalid(site, fmt::format("filter '{}' needs a string for '{}', not {}", filter, parameter, type_name(value)));
    }
    return value.get<std::string>();
}

std::int64_t integer_argument(const BoundArguments& arguments, std::size_t index, std::string_view filter,
                              std::string_view parameter, const CallSite& site) {
    const Json& value = defined_argument(arguments, index, site);
    // As in Python, true and false serve as 1 and 0.
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    // JSON may hold unsigned integers above the signed range. 9223372036854775808 is refused here,
    // as the conversion below would turn it into a negative number. Floating-point numbers are
    // refused even when whole, such as 2.0.
    if (!value.is_number_integer() ||
        (value.is_number_unsigned() && value.get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max())) {
        invalid(site,
                fmt::format("filter '{}' needs an integer for '{}', not {}", filter, parameter, type_name(value)));
    }
    return value.get<std::int64_t>();
}

InputItems items_of(const Value& input, std::string_view filter, const CallSite& site) {
    if (input.is_undefined() && !input.is_lenient_undefined()) undefined_error(site, input);
    // Checked ahead of iteration_items, so that an input with too many items is refused before a
    // value is made for each.
    if (auto count = item_count(input)) check_item_count(*count, site);
    auto items = iteration_items(input);
    if (!items)
        invalid(site, fmt::format("filter '{}' needs a list, mapping or string, not {}", filter, type_name(input)));
    return InputItems(std::move(*items), site);
}

Value make_list(const std::vector<Value>& items, const CallSite& site) {
    // All items pass storable and the extent is worked out before the first copy, so a failure in
    // either leaves no half-built list.
    for (const Value& item : items) storable(item, site);
    const Extent extent = container_extent(items, site);
    Json list = Json::array();
    for (const Value& item : items) list.push_back(item.json());
    return Value::of(std::move(list), extent);
}

Value make_mapping(const std::vector<std::pair<std::string, Value>>& entries, const CallSite& site) {
    for (const auto& entry : entries) storable(entry.second, site);
    const Extent extent = mapping_extent(entries, site);
    Json mapping = Json::object();
    // A repeated key keeps its last value: entries a=1 and a=2 give a=2.
    for (const auto& [key, value] : entries) mapping[key] = value.json();
    return Value::of(std::move(mapping), extent);
}

namespace {

// The sequences Jinja's filters give as generators: iterated once, after
// which they are spent, and never printed (Jinja would print a Python
// object's address).
class Sequence : public Object {
public:
    // The items are owned, but the filter's name is only viewed, so its text must outlive the
    // sequence.
    Sequence(std::vector<Value> items, std::string_view filter) : items_(std::move(items)), filter_(filter) {}
    std::string kind_phrase() const override { return fmt::format("the sequence of the '{}' filter", filter_); }
    bool is_iterable() const override { return true; }
    // Hands over what take_next has not yet given: of three items with one taken, the last two.
    std::vector<Value> take_items() override {
        std::vector<Value> rest(std::make_move_iterator(items_.begin() + static_cast<std::ptrdiff_t>(next_)),
                                std::make_move_iterator(items_.end()));
        // The moved-from elements must go, or a later call would hand them out again; afterwards
        // both ways of taking find nothing.
        items_.clear();
        next_ = 0;
        return rest;
    }
    std::optional<Value> take_next() override {
        if (next_ >= items_.size()) return std::nullopt;
        // The item is moved out and its slot stays behind; next_ keeps it from being read again.
        return std::move(items_[next_++]);
    }

private:
    std::vector<Value> items_;
    std::size_t next_ = 0;
    std::string_view filter_;
};

}  // namespace

Value make_sequence(std::vector<Value> items, std::string_view filter) {
    // The sequence sits behind a shared pointer, so values holding the same pointer share one
    // position: taking items through one spends them for all.
    return Value::object(std::make_shared<Sequence>(std::move(items), filter));
}

bool is_python_space(std::string_view code_point) {
    // The whole argument must be one code point: two spaces leave a byte over and give false, as
    // does text that does not decode.
    std::size_t at = 0;
    const std::optional<char32_t> decoded = base::decode_utf8(code_point, at);
    return decoded && at == code_point.size() && unicode::is_space(*decoded);
}

std::string_view trimmed(std::string_view text) { return strip_code_points(text, is_python_space); }

// The length in bytes of the line break starting at i, or 0 for none; i must be inside the text.
// The breaks are those of Python's splitlines. "\r\n" is tested first so that it counts as one
// break of two bytes, not two breaks.
std::size_t line_break_length(std::string_view text, std::size_t i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\r' && i + 1 < text.size() && text[i + 1] == '\n') return 2;
    if (byte == '\n' || byte == '\r' || byte == 0x0b || byte == 0x0c || (byte >= 0x1c && byte <= 0x1e)) return 1;
    // U+0085 in UTF-8, followed by U+2028 and U+2029 below. The size checks keep a sequence cut
    // off at the text's end from being read past it.
    if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) return 2;
    if (byte == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xa8 || static_cast<unsigned char>(text[i + 2]) == 0xa9))
        return 3;
    return 0;
}

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

Value case_folded(const Value& value, bool case_sensitive, const CallSite& site) {
    // Only text changes under folding; other values come back as they are, so keys of mixed kinds
    // can go through here.
    if (case_sensitive || !value.is_json() || !value.json().is_string()) return value;
    const std::string& text = value.json().get_ref<const std::string&>();
    charge_table_lookups(text, site);
    return Value::of(unicode::lower(text));
}

int compare_values(const Value& left, const Value& right, const CallSite& site) {
    // Both sides are checked before json() is read, the left first, so its error is the one
    // reported when both are unusable.
    for (const Value* side : {&left, &right}) {
        if (side->is_undefined()) undefined_error(site, *side);
        if (side->is_object()) invalid(site, fmt::format("{} cannot be ordered", side->object().kind_phrase()));
    }
    auto ordering = order_charged(left.json(), right.json(), site);
    if (!ordering) {
        invalid(site,
                fmt::format("'<' is not supported between {} and {}", type_name(left.json()), type_name(right.json())));
    }
    return *ordering < 0 ? -1 : *ordering > 0 ? 1 : 0;
}

// Sorts positions, not keys: for keys 3, 1, 2 the order becomes 1, 2, 0, and keys stays untouched.
// The caller applies the order to its own items.
void sort_values(std::vector<Value>& keys, std::vector<std::size_t>& order, bool reverse, const CallSite& site,
                 bool equal_first) {
    order.resize(keys.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    const auto less = [&](const Value& left, const Value& right) {
        // With equal_first, two equal values count as a tie before they are ordered, so equal
        // values that have no order between them do not fail the sort.
        if (equal_first && left.is_json() && right.is_json() && equal_charged(left, right, site)) return false;
        return compare_values(left, right, site) < 0;
    };
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        // Reversing swaps the operands, not the finished order, so equal keys stay in input order:
        // keys 1, 2, 2 reversed give 1, 2, 0, not 2, 1, 0.
        return reverse ? less(keys[b], keys[a]) : less(keys[a], keys[b]);
    });
}

}  // namespace installer_commons::platform::templating::detail
