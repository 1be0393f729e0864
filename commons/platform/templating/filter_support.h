#pragma once
// What the filter and test groups share: reading arguments, the text and
// the items of an input, Python's notion of whitespace, and making lists.
// Internal to the template engine.

#include "commons/platform/templating/filters.h"
#include "commons/platform/templating/runtime.h"
#include "commons/platform/templating/value.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace installer_commons::platform::templating::detail {

inline constexpr std::array<std::string_view, 0> no_parameters{};

// Text filters read any defined value through its printed form, and the
// lenient undefined as the empty text.
std::string text_of(const Value& input);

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

// The items of an input that must be iterable (a list, mapping, string, a
// filter's sequence or the lenient undefined).
std::vector<Value> items_of(const Value& input, std::string_view filter, const CallSite& site);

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
    std::vector<std::size_t> starts;
    for (std::size_t at = begin; at < text.size(); at += code_point_length(text, at)) starts.push_back(at);
    std::size_t end = text.size();
    while (!starts.empty() && strip(text.substr(starts.back(), end - starts.back()))) {
        end = starts.back();
        starts.pop_back();
    }
    return text.substr(begin, end - begin);
}
std::string_view trimmed(std::string_view text);
// The words of a text split at runs of Python whitespace, as str.split().
std::vector<std::string_view> split_words(std::string_view text);
// The lines of a text split as Python's str.splitlines splits them: at LF,
// CR, CR LF, VT, FF, the separators 0x1c–0x1e, NEL, and U+2028/U+2029.
std::vector<std::string_view> split_lines(std::string_view text);

char ascii_upper(char c);
char ascii_lower(char c);

// Jinja's filters that compare texts do so without case unless asked: a
// text becomes its lower case, anything else stays.
Value case_folded(const Value& value, bool case_sensitive);

// Sorts stably as Python's sorted(), charging each comparison; values that
// cannot be ordered against each other fail as they do in Python. With
// `equal_first`, equal keys need no order (Python's comparison of the
// one-item lists the sort filter sorts by): two nones sort, as in Jinja.
void sort_values(std::vector<Value>& keys, std::vector<std::size_t>& order, bool reverse, const CallSite& site,
                 bool equal_first = false);
// -1, 0 or 1 as Python orders the two, for min, max and sort; an error when
// they cannot be ordered.
int compare_values(const Value& left, const Value& right, const CallSite& site);

}  // namespace installer_commons::platform::templating::detail
