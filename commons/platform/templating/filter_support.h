#pragma once
// What the filter and test groups share: reading arguments, the text and
// the items of an input, Python's notion of whitespace, and making lists.
// Internal to the template engine.

#include "commons/platform/templating/filters.h"
#include "commons/platform/templating/runtime.h"
#include "commons/platform/templating/unicode_text.h"
#include "commons/platform/templating/value.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace installer_commons::platform::templating::detail {

inline constexpr std::array<std::string_view, 0> no_parameters{};

// Text filters read any defined value through its printed form, and the
// lenient undefined as the empty text; a list or mapping whose text would
// pass the size bound fails first.
std::string text_of(const Value& input, const CallSite& site);

// Not given, or given as none: the parameter's default applies.
bool absent_or_none(const BoundArguments& arguments, std::size_t index);
// The truth of an argument as Python takes it; the strict undefined fails.
bool bool_argument(const BoundArguments& arguments, std::size_t index, bool fallback, const CallSite& site);
// The value of an argument that must be a defined JSON value.
const Json& defined_argument(const BoundArguments& arguments, std::size_t index, const CallSite& site);
std::string string_argument(const BoundArguments& arguments, std::size_t index, std::string_view filter,
                            std::string_view parameter, const CallSite& site);
// An integer (a boolean counts as 0 or 1, as in Python) within 64 bits.
std::int64_t integer_argument(const BoundArguments& arguments, std::size_t index, std::string_view filter,
                              std::string_view parameter, const CallSite& site);

// The items of a filter's input, and the one way through them: reaching an
// item looks at the rendering's stop, which its time limit requests too,
// whatever the filter then does with the item and whether or not that is
// charged. So no filter's loop over its input outlasts a stop or the time
// limit by more than one item's work, even where a site forgot to count.
class InputItems {
public:
    InputItems(std::vector<Value> items, const CallSite& site) : items_(std::move(items)), site_(&site) {}

    class Iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Value;
        using difference_type = std::ptrdiff_t;
        using pointer = Value*;
        using reference = Value&;

        Iterator() = default;
        Iterator(std::vector<Value>::iterator at, const CallSite* site) : at_(at), site_(site) {}
        Value& operator*() const {
            site_->heed_stop();
            return *at_;
        }
        Value* operator->() const { return &**this; }
        Iterator& operator++() {
            ++at_;
            return *this;
        }
        Iterator operator++(int) {
            Iterator before = *this;
            ++at_;
            return before;
        }
        bool operator==(const Iterator& other) const { return at_ == other.at_; }

    private:
        std::vector<Value>::iterator at_;
        const CallSite* site_ = nullptr;
    };

    Iterator begin() { return {items_.begin(), site_}; }
    Iterator end() { return {items_.end(), site_}; }
    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    Value& operator[](std::size_t index) {
        site_->heed_stop();
        return items_[index];
    }
    // All of them at once, for a filter that hands them on whole, as a list
    // or a sequence: the list's making is charged by its items.
    std::vector<Value> take() && { return std::move(items_); }

private:
    std::vector<Value> items_;
    const CallSite* site_;
};

// The items of an input that must be iterable (a list, mapping, string, a
// filter's sequence or the lenient undefined).
InputItems items_of(const Value& input, std::string_view filter, const CallSite& site);

// A list holding the given values, which must be storable; charged per item.
Value make_list(const std::vector<Value>& items, const CallSite& site);
// A mapping of the given names and values, which must be storable (a later
// name replaces an earlier one); charged per item.
Value make_mapping(const std::vector<std::pair<std::string, Value>>& entries, const CallSite& site);
// The sequence a filter gives where Jinja gives a generator: iterated once.
Value make_sequence(std::vector<Value> items, std::string_view filter);

// Python's whitespace, which its strip(), split(), int(), float() and the
// word splitting of Jinja's title filter go by: ASCII's, the separators
// 0x1c-0x1f, NEL, the no-break spaces and Unicode's other spaces. Takes the
// bytes of one code point.
bool is_python_space(std::string_view code_point);
// The text without the code points at either end for which `strip` holds.
template <typename Strip>
std::string_view strip_code_points(std::string_view text, Strip strip) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t length = code_point_length(text, begin);
        if (!strip(text.substr(begin, length))) break;
        begin += length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        const std::size_t start = unicode::previous_code_point(text, end);
        if (start < begin || !strip(text.substr(start, end - start))) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}
std::string_view trimmed(std::string_view text);
// Calls `each` with the words of a text split at runs of Python whitespace,
// as str.split() gives them, one at a time: a list of a long text's words
// would take many times its size.
template <typename Each>
void for_each_word(std::string_view text, Each each) {
    std::size_t start = std::string_view::npos;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = code_point_length(text, at);
        if (is_python_space(text.substr(at, length))) {
            if (start != std::string_view::npos) each(text.substr(start, at - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = at;
        }
        at += length;
    }
    if (start != std::string_view::npos) each(text.substr(start));
}
// The length of the line break at `at` as Python's str.splitlines finds
// them (LF, CR, CR LF, VT, FF, the separators 0x1c–0x1e, NEL, U+2028 and
// U+2029), or 0.
std::size_t line_break_length(std::string_view text, std::size_t at);
// Calls `each` with the lines of a text as str.splitlines() gives them, one
// at a time.
// Whether none of the 8 bytes from `at` is below 0x1f or beyond ASCII.
inline bool printable_ascii_bytes(const char* at) {
    std::uint64_t bytes = 0;
    std::memcpy(&bytes, at, 8);
    return (((bytes - 0x1f1f1f1f1f1f1f1f) | bytes) & 0x8080808080808080) == 0;
}
template <typename Each>
void for_each_line(std::string_view text, Each each) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size();) {
        // Every line break starts with a byte of 0x0a-0x1e, 0xc2 or 0xe2:
        // the others are passed over without a call, eight at a time where
        // they come in a run, as most bytes do.
        if (i + 8 <= text.size() && printable_ascii_bytes(text.data() + i)) {
            i += 8;
            continue;
        }
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte < 0x0a || byte > 0x1e) && byte != 0xc2 && byte != 0xe2) {
            ++i;
            continue;
        }
        const std::size_t length = line_break_length(text, i);
        if (length == 0) {
            ++i;
            continue;
        }
        each(text.substr(start, i - start));
        i += length;
        start = i;
    }
    if (start < text.size()) each(text.substr(start));
}

char ascii_upper(char c);
char ascii_lower(char c);

// Mapping the case of a code point, or asking whether it is part of a word
// or whitespace, looks it up in the Unicode tables, which costs several
// times what copying its bytes does.
inline void charge_table_lookups(std::string_view text, const CallSite& site) { site.charge_made(2 * text.size()); }

// Jinja's filters that compare texts do so without case unless asked: a
// text becomes its lower case, anything else stays.
Value case_folded(const Value& value, bool case_sensitive, const CallSite& site);

// Sorts stably as Python's sorted(), charging each comparison by what it reads; values that
// cannot be ordered against each other fail as they do in Python. With
// `equal_first`, equal keys need no order (Python's comparison of the
// one-item lists the sort filter sorts by): two nones sort, as in Jinja.
void sort_values(std::vector<Value>& keys, std::vector<std::size_t>& order, bool reverse, const CallSite& site,
                 bool equal_first = false);
// -1, 0 or 1 as Python orders the two, for min, max and sort; an error when
// they cannot be ordered.
int compare_values(const Value& left, const Value& right, const CallSite& site);

}  // namespace installer_commons::platform::templating::detail
