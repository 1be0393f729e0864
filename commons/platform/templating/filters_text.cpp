// The filters that work on texts: case, whitespace, replacing, formatting,
// indenting, truncating and wrapping. A text marked safe stays marked where
// Jinja's Markup keeps its mark (upper, lower, capitalize, trim, center,
// indent, truncate, format, string) and loses it where Jinja gives a plain
// text (title, replace, wordwrap).

#include "commons/base/utf8.h"
#include "commons/platform/templating/filter_support.h"
#include "commons/platform/templating/python_text.h"
#include "commons/platform/templating/unicode_text.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <unordered_set>

namespace installer_commons::platform::templating::detail {
namespace {

bool is_ascii(std::string_view text) {
    std::uint64_t bits = 0;
    std::size_t at = 0;
    for (; at + 8 <= text.size(); at += 8) {
        std::uint64_t bytes = 0;
        std::memcpy(&bytes, text.data() + at, 8);
        bits |= bytes;
    }
    for (; at < text.size(); ++at) bits |= static_cast<unsigned char>(text[at]);
    return (bits & 0x8080808080808080) == 0;
}

Value same_mark(const Value& input, std::string text) {
    return Value::of(std::move(text)).with_markup(input.is_markup());
}

Value filter_lower(const Value& input, const BoundArguments&, const CallSite& site) {
    const std::string text = text_of(input, site);
    charge_table_lookups(text, site);
    return same_mark(input, unicode::lower(text));
}

Value filter_upper(const Value& input, const BoundArguments&, const CallSite& site) {
    const std::string text = text_of(input, site);
    charge_table_lookups(text, site);
    return same_mark(input, unicode::upper(text));
}

Value filter_capitalize(const Value& input, const BoundArguments&, const CallSite& site) {
    const std::string text = text_of(input, site);
    charge_table_lookups(text, site);
    return same_mark(input, unicode::capitalize(text));
}

// Whether the code point of `length` bytes at `at` separates words for
// title: whitespace, "-", or an opening bracket (not a closing one: "(a)b"
// is "(A)b"). ASCII is decided without decoding: title goes through every
// code point of texts of any length.
bool title_separator(std::string_view text, std::size_t at, std::size_t length) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c < 0x80)
        return c == '-' || c == '(' || c == '{' || c == '[' || c == '<' || (c >= 0x09 && c <= 0x0d) ||
               (c >= 0x1c && c <= 0x20);
    return is_python_space(text.substr(at, length));
}

// Upper-cases the first character of every word and lower-cases the rest.
Value filter_title(const Value& input, const BoundArguments&, const CallSite& site) {
    const std::string text = text_of(input, site);
    charge_table_lookups(text, site);
    std::string out;
    if (is_ascii(text)) {
        // A byte at a time: a letter after a separator, or first, is
        // upper-cased and any other lower-cased.
        out.resize(text.size());
        bool after_separator = true;
        for (std::size_t at = 0; at < text.size(); ++at) {
            const char c = text[at];
            const bool separator = title_separator(text, at, 1);
            if (separator) out[at] = c;
            else if (after_separator) out[at] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
            else out[at] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
            after_separator = separator;
        }
        return Value::of(std::move(out));
    }
    out.reserve(text.size());
    const auto ascii = [](std::string_view part) {
        return std::all_of(part.begin(), part.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    };
    for (std::size_t at = 0; at < text.size();) {
        std::size_t length = code_point_length(text, at);
        const bool separators = title_separator(text, at, length);
        std::size_t end = at + length;
        for (; end < text.size(); end += length) {
            length = code_point_length(text, end);
            if (title_separator(text, end, length) != separators) break;
        }
        const std::string_view part = std::string_view(text).substr(at, end - at);
        if (separators) {
            out += part;
        } else {
            const std::size_t first = code_point_length(part, 0);
            if (ascii(part)) {
                out += ascii_upper(part[0]);
                for (char c : part.substr(1)) out += ascii_lower(c);
            } else {
                out += unicode::upper(part.substr(0, first));
                out += unicode::lower(part.substr(first));
            }
        }
        at = end;
    }
    return Value::of(std::move(out));
}

constexpr std::array<std::string_view, 1> trim_parameters{"chars"};
Value filter_trim(const Value& input, const BoundArguments& arguments, const CallSite& site) {
    const std::string text = text_of(input, site);
    site.charge();
    if (absent_or_none(arguments, 0)) return same_mark(input, std::string(trimmed(text)));
    std::string chars = string_argument(arguments, 0, "trim", "chars", site);
    // Markup escapes the texts its methods are given.
    if (input.is_markup() && !arguments[0].is_markup()) chars = html_escaped(chars);
    // The set holds code points, so a multi-byte character is trimmed whole;
    // each once, however often the text names it. ASCII is looked up in a
    // table, the others hashed: both texts may be millions of characters
    // long, and the set is built by a pass over all of `chars`.
    charge_table_lookups(chars, site);
    std::array<bool, 0x80> ascii{};
    std::unordered_set<std::string_view> others;
    const auto is_ascii_character = [](std::string_view cp) {
        return cp.size() == 1 && static_cast<unsigned char>(cp[0]) < 0x80;
    };
    for (std::size_t at = 0; at < chars.size(); at += code_point_length(chars, at)) {
        const std::string_view cp = std::string_view(chars).substr(at, code_point_length(chars, at));
        if (is_ascii_character(cp)) ascii[static_cast<unsigned char>(cp[0])] = true;
        else others.insert(cp);
    }
    auto in_set = [&](std::string_view cp) {
        return is_ascii_character(cp) ? ascii[static_cast<unsigned char>(cp[0])] : others.contains(cp);
    };
    return same_mark(input, std::string(strip_code_points(text, in_set)));
}

constexpr std::array<std::string_view, 3> replace_parameters{"old", "new", "count"};
Value filter_replace(const Value& input, const BoundArguments& arguments, const CallSite& site) {
    if (!arguments.has(0) || !arguments.has(1)) invalid(site, "filter 'replace' needs the old and the new text");
    for (std::size_t i = 0; i < 2; ++i) {
        if (arguments[i].is_undefined() && !arguments[i].is_lenient_undefined()) undefined_error(site, arguments[i]);
        if (arguments[i].is_object()) invalid(site, "filter 'replace' needs texts to replace");
    }
    std::string text = text_of(input, site);
    // The old and new parts are used as their texts, as Jinja converts them.
    std::string old_text = text_of(arguments[0], site);
    std::string new_text = text_of(arguments[1], site);
    // Where output is escaped, Jinja replaces in Markup: a safe part makes
    // the text safe (escaping it), and a safe text escapes the parts.
    bool markup = false;
    if (site.autoescape) {
        const bool old_safe = arguments[0].is_markup();
        const bool new_safe = arguments[1].is_markup();
        markup = input.is_markup() || old_safe || new_safe;
        const auto escaped = [&](const std::string& plain) {
            std::string out;
            append_within(out, plain, true, site);
            return out;
        };
        if (!input.is_markup() && (old_safe || (new_safe && !input.is_markup()))) text = escaped(text);
        if (markup && !old_safe) old_text = escaped(old_text);
        if (markup && !new_safe) new_text = escaped(new_text);
    }
    std::int64_t count = -1;
    if (!absent_or_none(arguments, 2)) count = integer_argument(arguments, 2, "replace", "count", site);
    // A search can compare the pattern at every place in the text.
    site.charge_search(text.size(), old_text.size());
    std::string out;
    std::size_t at = 0;
    std::int64_t done = 0;
    if (old_text.empty()) {
        // An empty pattern matches before every character and at the end.
        for (;;) {
            if (count >= 0 && done >= count) break;
            check_size(out.size() + new_text.size() + 4, site);
            out += new_text;
            ++done;
            site.charge();
            if (at >= text.size()) break;
            std::size_t length = code_point_length(text, at);
            out.append(text, at, length);
            at += length;
        }
        out.append(text, std::min(at, text.size()));
        return Value::of(std::move(out)).with_markup(markup);
    }
    for (;;) {
        std::size_t found = (count >= 0 && done >= count) ? std::string::npos : find_text(text, old_text, at);
        if (found == std::string::npos) break;
        check_size(out.size() + (found - at) + new_text.size(), site);
        out.append(text, at, found - at);
        out += new_text;
        ++done;
        site.charge();
        at = found + old_text.size();
    }
    out.append(text, at);
    return Value::of(std::move(out)).with_markup(markup);
}

Value filter_string(const Value& input, const BoundArguments&, const CallSite& site) {
    return same_mark(input, text_of(input, site));
}

constexpr std::array<std::string_view, 1> center_parameters{"width"};
// Python's str.center: the extra space split evenly, the odd one on the
// right unless both the margin and the width are odd.
Value filter_center(const Value& input, const BoundArguments& arguments, const CallSite& site) {
    const std::string text = text_of(input, site);
    const std::int64_t width = arguments.has(0) ? integer_argument(arguments, 0, "center", "width", site) : 80;
    const auto length = static_cast<std::int64_t>(code_point_count(text));
    if (width <= length) return same_mark(input, text);
    check_size(static_cast<std::size_t>(width - length) + text.size(), site);
    const std::int64_t margin = width - length;
    const std::int64_t left = margin / 2 + (margin & width & 1);
    std::string out(static_cast<std::size_t>(left), ' ');
    out += text;
    out.append(static_cast<std::size_t>(margin - left), ' ');
    return same_mark(input, std::move(out));
}

// Python's str % (tuple or mapping), as Jinja's format filter applies it.
Value filter_format(const Value& input, const BoundArguments& arguments, const CallSite& site) {
    if (!arguments.rest.empty() && !arguments.rest_keywords.empty())
        invalid(site, "filter 'format' takes positional or keyword arguments, not both");
    const Value format = same_mark(input, text_of(input, site));
    if (arguments.rest_keywords.empty()) return percent_format(format, arguments.rest, true, site);
    return percent_format(format, arguments.rest_keywords, site);
}

constexpr std::array<std::string_view, 3> indent_parameters{"width", "first", "blank"};
// Indents every line after the first by `width` spaces (or by the given
// text); blank lines stay empty unless `blank` is set, and `first` indents
// the first line too. Every kind of line break becomes "\n", and a final
// line break is kept, as Jinja's filter does. Like Jinja's, it takes texts
// only: a number or a list is no block of lines to indent.
Value filter_indent(const Value& input, const BoundArguments& arguments, const CallSite& site) {
    if (!input.json().is_string())
        invalid(site, fmt::format("filter 'indent' needs a string, not {}", type_name(input.json())));
    std::string indentation(4, ' ');
    if (arguments.has(0)) {
        const Json& width = defined_argument(arguments, 0, site);
        if (width.is_string()) {
            indentation = width.get<std::string>();
        } else {
            std::int64_t count = integer_argument(arguments, 0, "indent", "width", site);
            if (count < 0) count = 0;
            check_size(static_cast<std::size_t>(count), site);
            indentation.assign(static_cast<std::size_t>(count), ' ');
        }
    }
    const bool first = bool_argument(arguments, 1, false, site);
    const bool blank = bool_argument(arguments, 2, false, site);
    // The lines of the text with a line break added, as Jinja splits them:
    // one more, empty, when the text is empty or ends with a line break
    // other than a lone CR (which the added LF joins).
    const std::string& text = input.json().get_ref<const std::string&>();
    const auto each_line = [&](auto&& each) {
        bool any = false;
        std::size_t end = 0;
        for_each_line(text, [&](std::string_view line) {
            each(line);
            any = true;
            end = static_cast<std::size_t>(line.data() - text.data()) + line.size();
        });
        if (!any || (end < text.size() && text.substr(end) != "\r")) each(std::string_view());
    };
    // The result's size is known from the lines before any of it is made:
    // one that would pass the bound is refused before its lines are charged.
    std::size_t lines = 0;
    std::size_t line_bytes = 0;
    std::size_t indented = 0;
    each_line([&](std::string_view line) {
        if (lines > 0 && (blank || !line.empty())) ++indented;
        ++lines;
        line_bytes += line.size();
    });
    indented += first ? 1 : 0;
    const std::size_t size = line_bytes + (lines - 1) + indented * indentation.size();
    check_size(size, site);
    site.charge(lines);
    std::string out;
    out.reserve(size);
    if (first) out += indentation;
    bool first_line = true;
    each_line([&](std::string_view line) {
        if (!first_line) {
            out += '\n';
            if (blank || !line.empty()) out += indentation;
        }
        out += line;
        first_line = false;
    });
    return same_mark(input, std::move(out));
}

constexpr std::array<std::string_view, 4> truncate_parameters{"length", "killwords", "end", "leeway"};
// Texts longer than `length` plus the leeway lose their end (at the last
// space before the cut unless `killwords`) and get `end`. Like Jinja's, it
// measures lists and mappings too, and gives them back when they are short.
Value filter_truncate(const Value& input, const BoundArguments& arguments, const CallSite& site) {
    const std::int64_t length = arguments.has(0) ? integer_argument(arguments, 0, "truncate", "length", site) : 255;
    const bool killwords = bool_argument(arguments, 1, false, site);
    std::string end = arguments.has(2) ? string_argument(arguments, 2, "truncate", "end", site) : "...";
    const std::int64_t leeway =
        absent_or_none(arguments, 3) ? 5 : integer_argument(arguments, 3, "truncate", "leeway", site);
    const auto end_length = static_cast<std::int64_t>(code_point_count(end));
    if (length < end_length)
        invalid(site,
                fmt::format("filter 'truncate' needs a length of at least {}, the length of its end", end_length));
    if (leeway < 0) invalid(site, "filter 'truncate' needs a leeway of at least 0");
    const bool is_text = input.is_lenient_undefined() || input.json().is_string();
    if (!is_text && !input.json().is_array() && !input.json().is_object())
        invalid(site, fmt::format("filter 'truncate' needs a string, not {}", type_name(input.json())));
    const std::string text = is_text ? text_of(input, site) : std::string();
    const auto size = static_cast<std::int64_t>(is_text ? code_point_count(text) : input.json().size());
    if (size <= length + leeway) return input;
    if (!is_text) invalid(site, fmt::format("filter 'truncate' cannot shorten {}", kind_phrase(input.json())));
    std::size_t cut = 0;
    for (std::int64_t i = 0; i < length - end_length && cut < text.size(); ++i) cut += code_point_length(text, cut);
    std::string kept = text.substr(0, cut);
    if (!killwords) {
        const std::size_t space = kept.rfind(' ');
        if (space != std::string::npos) kept.resize(space);
    }
    if (input.is_markup()) end = html_escaped(end);
    return same_mark(input, kept + end);
}

Value filter_wordcount(const Value& input, const BoundArguments&, const CallSite& site) {
    const std::string text = text_of(input, site);
    charge_table_lookups(text, site);
    std::size_t words = 0;
    bool in_word = false;
    for (std::size_t at = 0; at < text.size();) {
        const bool word = unicode::is_word(unicode::next_code_point(text, at));
        if (word && !in_word) ++words;
        in_word = word;
    }
    return Value::of(words);
}

// ---- wordwrap: Python's textwrap as Jinja calls it ----
//
// The line is read in place, by code point in either direction, and its
// chunks one at a time: a decoded copy or a list of chunks would take many
// times the text's size, and cutting a long word from the front of a copy
// takes time in the square of its length. A line of ASCII alone, as most
// are, is read by the byte (a code point is a byte, a length a difference
// of places), and a long word is cut into lines in one go: wrapping costs a
// few times what copying the text does.

bool is_wrap_space(char32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
// Python's \w, its letters ([^\d\W]) and its isspace(), with ASCII decided
// without the Unicode tables.
bool is_word_character(char32_t c) {
    if (c >= 0x80) return unicode::is_word(c);
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool is_letter(char32_t c) {
    if (c >= 0x80) return unicode::is_word(c) && !unicode::is_decimal(c);
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool is_strip_space(char32_t c) {
    if (c >= 0x80) return unicode::is_space(c);
    return c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f);
}
bool is_word_punctuation(char32_t c) {
    return is_word_character(c) || c == '!' || c == '"' || c == '\'' || c == '&' || c == '.' || c == ',' || c == '?';
}

// Whether none of the 8 ASCII bytes from `at` is whitespace, a control or
// a hyphen: inside a word, nothing there ends a chunk or a piece of one.
bool inner_word_bytes(const char* at) {
    constexpr std::uint64_t ones = 0x0101010101010101;
    constexpr std::uint64_t high = 0x8080808080808080;
    std::uint64_t bytes = 0;
    std::memcpy(&bytes, at, 8);
    const std::uint64_t hyphens = bytes ^ (ones * '-');
    return ((((bytes - ones * 0x21) & ~bytes) | ((hyphens - ones) & ~hyphens)) & high) == 0;
}

// A line's code points addressed by the byte where each starts; a stray
// byte is a code point of its own, read as U+FFFD. `Ascii`: the line holds
// nothing else.
template <bool Ascii>
class WrapText {
public:
    explicit WrapText(std::string_view text) : text_(text) {}
    std::size_t size() const { return text_.size(); }
    std::string_view bytes() const { return text_; }
    // The code point at `at`; 0 past the end (npos included).
    char32_t operator[](std::size_t at) const {
        if (at >= text_.size()) return 0;
        const auto byte = static_cast<unsigned char>(text_[at]);
        if (Ascii || byte < 0x80) return byte;
        return unicode::next_code_point(text_, at);
    }
    std::size_t next(std::size_t at) const {
        if (at >= text_.size()) return text_.size();
        if (Ascii || static_cast<unsigned char>(text_[at]) < 0x80) return at + 1;
        unicode::next_code_point(text_, at);
        return at;
    }
    // Where the `count` code points from `at`, which the line holds, end.
    std::size_t advance(std::size_t at, std::size_t count) const {
        if constexpr (Ascii) return at + count;
        for (; count > 0; --count) at = next(at);
        return at;
    }
    // How many code points there are from `begin` to `end`.
    std::size_t count(std::size_t begin, std::size_t end) const {
        if constexpr (Ascii) return end - begin;
        std::size_t n = 0;
        for (; begin < end; begin = next(begin)) ++n;
        return n;
    }
    // The start of the code point `count` before `at`; npos when the line
    // starts first.
    std::size_t back(std::size_t at, std::size_t count) const {
        if (at == std::string_view::npos || (Ascii && at < count)) return std::string_view::npos;
        if constexpr (Ascii) return at - count;
        for (; count > 0; --count) {
            if (at == 0) return std::string_view::npos;
            at = unicode::previous_code_point(text_, at);
        }
        return at;
    }
    bool letter(std::size_t at) const { return is_letter((*this)[at]); }
    // The end of the chunk starting at `pos`: a run of whitespace, or a
    // word, which ends after a hyphen between letters ("goof-" "ball") and
    // before an em-dash of two or more hyphens between words, when hyphens
    // may break.
    std::size_t chunk_end(std::size_t pos, bool break_on_hyphens) const;
    // The code points from `begin` to `end` (a stray byte as U+FFFD).
    void append(std::string& out, std::size_t begin, std::size_t end) const;

private:
    // A run of two or more hyphens from `at` that a word character follows:
    // its end, or 0.
    std::size_t dash_run_end(std::size_t at) const {
        std::size_t end = at;
        while (end < text_.size() && text_[end] == '-') ++end;
        return end - at >= 2 && end < text_.size() && is_word_character((*this)[end]) ? end : 0;
    }

    std::string_view text_;
};

template <bool Ascii>
std::size_t WrapText<Ascii>::chunk_end(std::size_t pos, bool break_on_hyphens) const {
    const std::size_t n = text_.size();
    std::size_t end = pos;
    if (is_wrap_space((*this)[pos])) {
        while (end < n && is_wrap_space((*this)[end])) end = next(end);
        return end;
    }
    if (!break_on_hyphens) {
        while (end < n && !is_wrap_space((*this)[end])) {
            if (Ascii && end - pos >= 16 && end + 8 <= n && inner_word_bytes(text_.data() + end)) end += 8;
            else end = next(end);
        }
        return end;
    }
    if (pos > 0 && is_word_punctuation((*this)[back(pos, 1)]) && dash_run_end(pos) != 0) return dash_run_end(pos);
    char32_t before = (*this)[pos];
    for (std::size_t q = next(pos);; q = next(q)) {
        // A long word's run of letters is passed over eight at a time, once
        // it is seen to be long.
        while (Ascii && q - pos >= 16 && q + 8 <= n && inner_word_bytes(text_.data() + q)) {
            q += 8;
            before = static_cast<unsigned char>(text_[q - 1]);
        }
        const char32_t c = (*this)[q];
        if (c == '-') {
            const std::size_t after = next(q);
            const std::size_t second = next(after);
            const bool hyphen_between_letters =
                ((letter(back(q, 2)) && letter(back(q, 1))) ||
                 (letter(back(q, 3)) && (*this)[back(q, 2)] == '-' && letter(back(q, 1)))) &&
                letter(after) && (letter(second) || ((*this)[second] == '-' && letter(next(second))));
            if (hyphen_between_letters) return after;
            if (is_word_punctuation(before) && dash_run_end(q) != 0) return q;
        } else if (q >= n || is_wrap_space(c)) {
            return q;
        }
        before = c;
    }
}

template <bool Ascii>
void WrapText<Ascii>::append(std::string& out, std::size_t begin, std::size_t end) const {
    if constexpr (Ascii) {
        out.append(text_.data() + begin, end - begin);
        return;
    }
    while (begin < end) {
        const std::size_t start = begin;
        while (begin < end && static_cast<unsigned char>(text_[begin]) < 0x80) ++begin;
        if (begin > start) {
            out.append(text_, start, begin - start);
            continue;
        }
        if (base::decode_utf8(text_, begin)) out.append(text_, start, begin - start);
        else out += "\xef\xbf\xbd";
    }
}

// The chunks of a line, one at a time: the one in front, which a long word's
// pieces are cut from, and whether what is left of it is blank (Python's
// strip() would leave nothing).
template <bool Ascii>
class WrapChunks {
public:
    WrapChunks(const WrapText<Ascii>& text, bool break_on_hyphens) : text_(text), break_on_hyphens_(break_on_hyphens) {
        load(0);
    }
    bool empty() const { return begin_ >= text_.size(); }
    std::size_t begin() const { return begin_; }
    std::size_t end() const { return end_; }
    std::size_t length() const { return length_; }
    // Whether the front chunk holds nothing but whitespace before `until`.
    bool blank_until(std::size_t until) {
        if (solid_ == std::string_view::npos || solid_ < begin_) {
            solid_ = begin_;
            while (solid_ < end_ && is_strip_space(text_[solid_])) solid_ = text_.next(solid_);
        }
        return solid_ >= until;
    }
    bool blank() { return blank_until(end_); }
    void pop() { load(end_); }
    // Where the first `count` code points of the front chunk end.
    std::size_t after(std::size_t count) const { return text_.advance(begin_, count); }
    // Takes the first `count` code points, ending at `at`, off the front chunk.
    void cut(std::size_t at, std::size_t count) {
        begin_ = at;
        length_ -= count;
    }
    // Whether every piece cut off the front chunk, an ASCII word, is a
    // line of its own as it is: none is blank, and none ends at a hyphen.
    bool cuts_plainly() {
        if (plain_ == Plain::unknown) {
            std::size_t at = begin_;
            while (at + 8 <= end_ && inner_word_bytes(text_.bytes().data() + at)) at += 8;
            const std::string_view rest = text_.bytes().substr(at, end_ - at);
            plain_ = std::none_of(rest.begin(), rest.end(),
                                  [&](char c) {
                                      return is_strip_space(static_cast<unsigned char>(c)) ||
                                             (c == '-' && break_on_hyphens_);
                                  })
                         ? Plain::yes
                         : Plain::no;
        }
        return plain_ == Plain::yes;
    }

private:
    void load(std::size_t at) {
        begin_ = at;
        solid_ = std::string_view::npos;
        plain_ = Plain::unknown;
        if (empty()) return;
        end_ = text_.chunk_end(at, break_on_hyphens_);
        length_ = text_.count(at, end_);
    }

    const WrapText<Ascii>& text_;
    bool break_on_hyphens_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::size_t length_ = 0;
    // The first code point of the front chunk that is not whitespace, from
    // where the chunk began when it was last looked for.
    std::size_t solid_ = std::string_view::npos;
    enum class Plain { unknown, yes, no } plain_ = Plain::unknown;
};

// The wrapped text as it is written: its lines joined by the wrapstring,
// bounded in size, and the budget charged a step for each line and each 16
// bytes, a few thousand lines at a time rather than line by line.
class WrapOutput {
public:
    WrapOutput(std::string_view text, std::size_t width, std::string_view wrapstring, const CallSite& site)
        : wrapstring_(wrapstring), site_(site), limit_(site.max_bytes()) {
        // Near every line holds more than half the width: room for twice
        // the lines that would hold it, within the size bound.
        const std::size_t lines = 2 * (text.size() / width) + 1;
        out_.reserve(std::min(limit_, text.size() + std::min(lines, limit_) * wrapstring.size()));
    }
    // Starts a wrapped line of `bytes`: the wrapstring before it unless it
    // is its text line's first.
    void start_line(std::size_t bytes) {
        const std::size_t before = first_ ? 0 : wrapstring_.size();
        if (out_.size() + before + bytes > limit_) check_size(out_.size() + before + bytes, site_);
        if (!first_) out_ += wrapstring_;
        first_ = false;
        if (++lines_ == 4096) flush();
    }
    // Charges for `count` lines of `bytes` each before they are written, and
    // refuses them at once when they would pass the size bound.
    void expect_lines(std::size_t count, std::size_t bytes) {
        flush();
        const std::size_t size = out_.size() + count * bytes + (count - (first_ ? 1 : 0)) * wrapstring_.size();
        check_size(size, site_);
        site_.charge(2 * count + (size - out_.size()) / 16);
        charged_ = size;
    }
    void flush() {
        site_.charge(2 * lines_ + (out_.size() - charged_) / 16);
        lines_ = 0;
        charged_ = out_.size();
    }
    // Starts a line of the text: the text's lines are joined by the
    // wrapstring too, one that wraps to nothing included.
    void next_text_line() {
        if (!first_text_) {
            first_ = false;
            start_line(0);
        }
        first_text_ = false;
        first_ = true;
    }
    std::string& text() { return out_; }
    std::string_view wrapstring() const { return wrapstring_; }
    bool first() const { return first_; }
    void started() { first_ = false; }
    std::string finish() {
        flush();
        return std::move(out_);
    }

private:
    std::string out_;
    std::string_view wrapstring_;
    const CallSite& site_;
    std::size_t limit_;
    bool first_text_ = true;
    // No wrapstring before the next line: it is the first of a text line.
    bool first_ = true;
    std::size_t lines_ = 0;
    // How much of the text the budget has been charged for.
    std::size_t charged_ = 0;
};

struct WrapOptions {
    std::size_t width;
    bool break_long_words;
    bool break_on_hyphens;
};

// Writes the lines a long ASCII word at the front gives while more than a
// line of it is left, when each is just the next `width` bytes: a line of
// one character costs a couple of bytes written. They are bounded and
// charged a few thousand at a time, before they are written.
template <bool Ascii>
void cut_plain_word(const WrapText<Ascii>& text, WrapChunks<Ascii>& chunks, std::size_t width, WrapOutput& output) {
    std::string& out = output.text();
    const std::string_view wrapstring = output.wrapstring();
    // Lines of a character or a few, as narrow widths make, are copied a
    // byte at a time rather than by a call for each.
    const auto copy = [](char* to, const char* from, std::size_t size) {
        if (size > 16) return static_cast<char*>(std::memcpy(to, from, size)) + size;
        for (std::size_t i = 0; i < size; ++i) *to++ = from[i];
        return to;
    };
    const char* piece = text.bytes().data() + chunks.begin();
    for (std::size_t left = (chunks.length() - 1) / width; left > 0;) {
        const std::size_t count = std::min<std::size_t>(left, 4096);
        output.expect_lines(count, width);
        const std::size_t separators = count - (output.first() ? 1 : 0);
        const std::size_t added = count * width + separators * wrapstring.size();
        out.resize_and_overwrite(out.size() + added, [&](char* bytes, std::size_t size) {
            char* to = bytes + size - added;
            for (std::size_t i = 0; i < count; ++i, piece += width) {
                if (i > 0 || separators == count) to = copy(to, wrapstring.data(), wrapstring.size());
                to = copy(to, piece, width);
            }
            return size;
        });
        output.started();
        left -= count;
        chunks.cut(chunks.begin() + count * width, count * width);
    }
}

// Appends the wrapped lines of one line of the text. Each wrapped line is a
// stretch of the line: its chunks are kept in order, less a blank one at
// either end.
template <bool Ascii>
void wrap_line(std::string_view line, const WrapOptions& options, WrapOutput& output) {
    const WrapText<Ascii> text(line);
    WrapChunks<Ascii> chunks(text, options.break_on_hyphens);
    const std::size_t width = options.width;
    bool wrapped_any = false;
    while (!chunks.empty()) {
        if (Ascii && options.break_long_words && chunks.length() > width && chunks.cuts_plainly()) {
            cut_plain_word(text, chunks, width, output);
            wrapped_any = true;
        }
        if (wrapped_any && chunks.blank()) chunks.pop();
        const std::size_t start = chunks.empty() ? line.size() : chunks.begin();
        std::size_t end = start;
        std::size_t length = 0;
        std::size_t pieces = 0;
        std::size_t last_begin = start;
        bool last_blank = false;
        const auto take = [&](std::size_t until, std::size_t count) {
            last_begin = chunks.begin();
            last_blank = chunks.blank_until(until);
            ++pieces;
            length += count;
            end = until;
        };
        while (!chunks.empty() && length + chunks.length() <= width) {
            take(chunks.end(), chunks.length());
            chunks.pop();
        }
        if (!chunks.empty() && chunks.length() > width) {
            const std::size_t space_left = width < 1 ? 1 : width - length;
            if (options.break_long_words) {
                std::size_t count = space_left;
                if (options.break_on_hyphens && chunks.length() > space_left) {
                    // The last hyphen within the space left, if something
                    // other than hyphens comes before it.
                    std::optional<std::size_t> hyphen;
                    bool other_before = false;
                    if constexpr (Ascii) {
                        const std::string_view room = line.substr(chunks.begin(), space_left);
                        const std::size_t at = room.rfind('-');
                        if (at != std::string_view::npos) {
                            hyphen = at;
                            other_before = room.find_first_not_of('-') < at;
                        }
                    } else {
                        bool other_seen = false;
                        std::size_t at = chunks.begin();
                        for (std::size_t i = 0; i < space_left; ++i, at = text.next(at)) {
                            if (text[at] == '-') {
                                hyphen = i;
                                other_before = other_seen;
                            } else {
                                other_seen = true;
                            }
                        }
                    }
                    if (hyphen && *hyphen > 0 && other_before) count = *hyphen + 1;
                }
                const std::size_t until = chunks.after(count);
                take(until, count);
                chunks.cut(until, count);
            } else if (pieces == 0) {
                take(chunks.end(), chunks.length());
                chunks.pop();
            }
        }
        if (pieces > 0 && last_blank) {
            end = last_begin;
            --pieces;
        }
        if (pieces == 0) continue;
        wrapped_any = true;
        output.start_line(end - start);
        text.append(output.text(), start, end);
    }
}

constexpr std::array<std::string_view, 4> wordwrap_parameters{"width", "break_long_words", "wrapstring",
                                                              "break_on_hyphens"};
// Wraps each line of the text to `width` columns as Python's textwrap does,
// joining with `wrapstring` (a newline by default).
Value filter_wordwrap(const Value& input, const BoundArguments& arguments, const CallSite& site) {
    if (!input.json().is_string())
        invalid(site, fmt::format("filter 'wordwrap' needs a string, not {}", type_name(input.json())));
    const std::int64_t width = arguments.has(0) ? integer_argument(arguments, 0, "wordwrap", "width", site) : 79;
    const bool break_long_words = bool_argument(arguments, 1, true, site);
    const std::string wrapstring =
        absent_or_none(arguments, 2) ? "\n" : string_argument(arguments, 2, "wordwrap", "wrapstring", site);
    const bool break_on_hyphens = bool_argument(arguments, 3, true, site);
    const std::string& text = input.json().get_ref<const std::string&>();
    charge_table_lookups(text, site);
    // Checked for each line, as textwrap checks it: a text without lines wraps to nothing.
    if (width <= 0) {
        for_each_line(text, [&](std::string_view) {
            invalid(site, fmt::format("filter 'wordwrap' needs a width above 0, not {}", width));
        });
        return Value::of(std::string());
    }
    const WrapOptions options{static_cast<std::size_t>(width), break_long_words, break_on_hyphens};
    WrapOutput output(text, options.width, wrapstring, site);
    for_each_line(text, [&](std::string_view line) {
        output.next_text_line();
        if (is_ascii(line)) wrap_line<true>(line, options, output);
        else wrap_line<false>(line, options, output);
    });
    return Value::of(output.finish());
}

}  // namespace

void add_text_filters(std::vector<FilterSpec>& filters) {
    constexpr auto refused = UndefinedInput::refused;
    constexpr auto lenient = UndefinedInput::lenient;
    filters.insert(filters.end(), {
                                      {"capitalize", no_parameters, lenient, false, false, filter_capitalize},
                                      {"center", center_parameters, lenient, false, false, filter_center},
                                      {"format", no_parameters, lenient, false, true, filter_format},
                                      {"indent", indent_parameters, refused, false, false, filter_indent},
                                      {"lower", no_parameters, lenient, false, false, filter_lower},
                                      {"replace", replace_parameters, lenient, false, false, filter_replace},
                                      {"string", no_parameters, lenient, false, false, filter_string},
                                      {"title", no_parameters, lenient, false, false, filter_title},
                                      {"trim", trim_parameters, lenient, false, false, filter_trim},
                                      {"truncate", truncate_parameters, lenient, false, false, filter_truncate},
                                      {"upper", no_parameters, lenient, false, false, filter_upper},
                                      {"wordcount", no_parameters, lenient, false, false, filter_wordcount},
                                      {"wordwrap", wordwrap_parameters, refused, false, false, filter_wordwrap},
                                  });
}

}  // namespace installer_commons::platform::templating::detail
