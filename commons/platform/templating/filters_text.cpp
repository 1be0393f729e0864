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

namespace installer_commons::platform::templating::detail {
namespace {

Value same_mark(const Value& input, std::string text) {
    return Value::of(std::move(text)).with_markup(input.is_markup());
}

Value filter_lower(const Value& input, const BoundArguments&, const CallSite& site) {
    site.charge();
    return same_mark(input, unicode::lower(text_of(input)));
}

Value filter_upper(const Value& input, const BoundArguments&, const CallSite& site) {
    site.charge();
    return same_mark(input, unicode::upper(text_of(input)));
}

Value filter_capitalize(const Value& input, const BoundArguments&, const CallSite& site) {
    site.charge();
    return same_mark(input, unicode::capitalize(text_of(input)));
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
    const std::string text = text_of(input);
    site.charge();
    std::string out;
    out.reserve(text.size());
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
            out += unicode::upper(part.substr(0, first));
            out += unicode::lower(part.substr(first));
        }
        at = end;
    }
    return Value::of(std::move(out));
}

constexpr std::array<std::string_view, 1> trim_parameters{"chars"};
Value filter_trim(const Value& input, const BoundArguments& arguments, const CallSite& site) {
    const std::string text = text_of(input);
    site.charge();
    if (absent_or_none(arguments, 0)) return same_mark(input, std::string(trimmed(text)));
    std::string chars = string_argument(arguments, 0, "trim", "chars", site);
    // Markup escapes the texts its methods are given.
    if (input.is_markup() && !arguments[0].is_markup()) chars = html_escaped(chars);
    // The set holds code points, so a multi-byte character is trimmed whole.
    std::vector<std::string_view> set;
    for (std::size_t at = 0; at < chars.size(); at += code_point_length(chars, at)) {
        set.push_back(std::string_view(chars).substr(at, code_point_length(chars, at)));
    }
    auto in_set = [&](std::string_view cp) { return std::find(set.begin(), set.end(), cp) != set.end(); };
    return same_mark(input, std::string(strip_code_points(text, in_set)));
}

constexpr std::array<std::string_view, 3> replace_parameters{"old", "new", "count"};
Value filter_replace(const Value& input, const BoundArguments& arguments, const CallSite& site) {
    if (!arguments.has(0) || !arguments.has(1)) invalid(site, "filter 'replace' needs the old and the new text");
    for (std::size_t i = 0; i < 2; ++i) {
        if (arguments[i].is_undefined() && !arguments[i].is_lenient_undefined()) undefined_error(site, arguments[i]);
        if (arguments[i].is_object()) invalid(site, "filter 'replace' needs texts to replace");
    }
    std::string text = text_of(input);
    // The old and new parts are used as their texts, as Jinja converts them.
    std::string old_text = text_of(arguments[0]);
    std::string new_text = text_of(arguments[1]);
    // Where output is escaped, Jinja replaces in Markup: a safe part makes
    // the text safe (escaping it), and a safe text escapes the parts.
    bool markup = false;
    if (site.autoescape) {
        const bool old_safe = arguments[0].is_markup();
        const bool new_safe = arguments[1].is_markup();
        markup = input.is_markup() || old_safe || new_safe;
        if (!input.is_markup() && (old_safe || (new_safe && !input.is_markup()))) text = html_escaped(text);
        if (markup && !old_safe) old_text = html_escaped(old_text);
        if (markup && !new_safe) new_text = html_escaped(new_text);
    }
    std::int64_t count = -1;
    if (!absent_or_none(arguments, 2)) count = integer_argument(arguments, 2, "replace", "count", site);
    std::string out;
    std::size_t at = 0;
    std::int64_t done = 0;
    if (old_text.empty()) {
        // An empty pattern matches before every character and at the end.
        for (;;) {
            if (count >= 0 && done >= count) break;
            out += new_text;
            ++done;
            check_size(out.size(), site);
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
        std::size_t found = (count >= 0 && done >= count) ? std::string::npos : text.find(old_text, at);
        if (found == std::string::npos) break;
        out.append(text, at, found - at);
        out += new_text;
        ++done;
        check_size(out.size(), site);
        site.charge();
        at = found + old_text.size();
    }
    out.append(text, at);
    return Value::of(std::move(out)).with_markup(markup);
}

Value filter_string(const Value& input, const BoundArguments&, const CallSite&) {
    return same_mark(input, text_of(input));
}

constexpr std::array<std::string_view, 1> center_parameters{"width"};
// Python's str.center: the extra space split evenly, the odd one on the
// right unless both the margin and the width are odd.
Value filter_center(const Value& input, const BoundArguments& arguments, const CallSite& site) {
    const std::string text = text_of(input);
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
    const Value format = same_mark(input, text_of(input));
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
    const std::string text = input.json().get<std::string>() + "\n";
    const std::vector<std::string_view> lines = split_lines(text);
    std::string out;
    if (first) out += indentation;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) {
            out += '\n';
            if (blank || !lines[i].empty()) out += indentation;
        }
        out += lines[i];
        check_size(out.size(), site);
        site.charge();
    }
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
    const std::string text = is_text ? text_of(input) : std::string();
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
    const std::string text = text_of(input);
    site.charge();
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

bool is_wrap_space(char32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_letter(char32_t c) { return unicode::is_word(c) && !unicode::is_decimal(c); }
bool is_word_punctuation(char32_t c) {
    return unicode::is_word(c) || c == '!' || c == '"' || c == '\'' || c == '&' || c == '.' || c == ',' || c == '?';
}

// The chunks textwrap splits a line into: runs of whitespace, and words,
// which end after a hyphen between letters ("goof-" "ball") and before an
// em-dash of two or more hyphens between words, when hyphens may break.
std::vector<std::u32string> wrap_chunks(const std::u32string& text, bool break_on_hyphens) {
    std::vector<std::u32string> chunks;
    const std::size_t n = text.size();
    const auto at = [&](std::size_t i) { return i < n ? text[i] : U'\0'; };
    const auto letter_at = [&](std::size_t i) { return i < n && is_letter(text[i]); };
    // A run of two or more hyphens from `i` that a word character follows.
    const auto dash_run_end = [&](std::size_t i) -> std::size_t {
        std::size_t end = i;
        while (end < n && text[end] == '-') ++end;
        return end - i >= 2 && end < n && unicode::is_word(text[end]) ? end : 0;
    };
    std::size_t pos = 0;
    while (pos < n) {
        std::size_t end = pos;
        if (is_wrap_space(text[pos])) {
            while (end < n && is_wrap_space(text[end])) ++end;
        } else if (!break_on_hyphens) {
            while (end < n && !is_wrap_space(text[end])) ++end;
        } else if (pos > 0 && is_word_punctuation(text[pos - 1]) && dash_run_end(pos) != 0) {
            end = dash_run_end(pos);
        } else {
            std::size_t q = pos + 1;
            for (;; ++q) {
                const bool hyphen_between_letters =
                    at(q) == '-' &&
                    ((q >= 2 && letter_at(q - 2) && letter_at(q - 1)) ||
                     (q >= 3 && letter_at(q - 3) && at(q - 2) == '-' && letter_at(q - 1))) &&
                    letter_at(q + 1) && (letter_at(q + 2) || (at(q + 2) == '-' && letter_at(q + 3)));
                if (hyphen_between_letters) {
                    end = q + 1;
                    break;
                }
                if (q >= n || is_wrap_space(text[q])) {
                    end = q;
                    break;
                }
                if (is_word_punctuation(text[q - 1]) && dash_run_end(q) != 0) {
                    end = q;
                    break;
                }
            }
        }
        chunks.emplace_back(text.substr(pos, end - pos));
        pos = end;
    }
    return chunks;
}

bool is_blank(const std::u32string& chunk) {
    std::string text;
    for (char32_t c : chunk) base::append_utf8(text, c);
    return trimmed(text).empty();
}

std::vector<std::u32string> wrap_line(const std::u32string& line, std::size_t width, bool break_long_words,
                                      bool break_on_hyphens, const CallSite& site) {
    std::vector<std::u32string> chunks = wrap_chunks(line, break_on_hyphens);
    site.charge(chunks.size());
    std::reverse(chunks.begin(), chunks.end());
    std::vector<std::u32string> lines;
    while (!chunks.empty()) {
        site.charge();
        std::vector<std::u32string> current;
        std::size_t current_length = 0;
        if (is_blank(chunks.back()) && !lines.empty()) chunks.pop_back();
        while (!chunks.empty() && current_length + chunks.back().size() <= width) {
            current_length += chunks.back().size();
            current.push_back(std::move(chunks.back()));
            chunks.pop_back();
        }
        if (!chunks.empty() && chunks.back().size() > width) {
            const std::size_t space_left = width < 1 ? 1 : width - current_length;
            if (break_long_words) {
                std::u32string& chunk = chunks.back();
                std::size_t end = space_left;
                if (break_on_hyphens && chunk.size() > space_left) {
                    const std::size_t hyphen =
                        space_left == 0 ? std::u32string::npos : chunk.rfind(U'-', space_left - 1);
                    if (hyphen != std::u32string::npos && hyphen > 0 &&
                        std::any_of(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(hyphen),
                                    [](char32_t c) { return c != '-'; }))
                        end = hyphen + 1;
                }
                current.push_back(chunk.substr(0, end));
                chunk.erase(0, end);
            } else if (current.empty()) {
                current.push_back(std::move(chunks.back()));
                chunks.pop_back();
            }
            current_length = 0;
            for (const std::u32string& part : current) current_length += part.size();
        }
        if (!current.empty() && is_blank(current.back())) {
            current_length -= current.back().size();
            current.pop_back();
        }
        if (!current.empty()) {
            std::u32string joined;
            for (const std::u32string& part : current) joined += part;
            lines.push_back(std::move(joined));
        }
    }
    return lines;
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
    std::string out;
    bool first_line = true;
    for (std::string_view line : split_lines(text)) {
        // Checked for each line, as textwrap checks it: a text without lines wraps to nothing.
        if (width <= 0) invalid(site, fmt::format("filter 'wordwrap' needs a width above 0, not {}", width));
        if (!first_line) out += wrapstring;
        first_line = false;
        std::u32string wide_line;
        for (std::size_t at = 0; at < line.size();) wide_line += unicode::next_code_point(line, at);
        bool first_piece = true;
        for (const std::u32string& piece :
             wrap_line(wide_line, static_cast<std::size_t>(width), break_long_words, break_on_hyphens, site)) {
            if (!first_piece) out += wrapstring;
            first_piece = false;
            for (char32_t c : piece) base::append_utf8(out, c);
            check_size(out.size(), site);
        }
    }
    return Value::of(std::move(out));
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
