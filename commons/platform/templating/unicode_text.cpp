/*
 * Reads UTF-8 text one code point at a time and classifies, re-cases or unescapes it with binary
 * searches in constant tables. The loops move forward through next_code_point, which advances the
 * caller's offset, and the case functions append their results to a new string. Class questions
 * end in in_ranges, case changes in find_mapping, and character references in find_reference or
 * append_numeric_reference. The tables are included inside the unnamed namespace after the structs
 * they are made of, and must stay sorted, since an entry out of order would be missed without any
 * error.
 */
#include "commons/platform/templating/unicode_text.h"

#include "commons/base/utf8.h"
#include "commons/platform/templating/value.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <iterator>
#include <span>
#include <vector>

namespace installer_commons::platform::templating::detail::unicode {
namespace {

using detail::code_point_length;

// Both ends are inclusive, so a single code point is a range with first equal to last.
struct CodePointRange {
    char32_t first;
    char32_t last;
};

// A code point and what it maps to: up to three code points, zeros unused.
struct CaseMapping {
    char32_t from;
    char32_t to[3];
};

// The name is what follows the "&", including its ";" when it has one, so "amp" and "amp;" are
// different keys.
struct NamedReference {
    std::string_view name;
    std::string_view text;
};

struct NumericReplacement {
    char32_t number;
    char32_t replacement;
};

#include "commons/platform/templating/unicode_tables.inc"

// Finds the first range that starts after c; only the one before it can hold c. With ranges 48-57
// and 65-90 and c = 60, the search stops at 65-90, steps back to 48-57 and answers no because 60 >
// 57. When c lies before the first range there is nothing to step back to. The ranges must be
// sorted and must not overlap.
bool in_ranges(std::span<const CodePointRange> ranges, char32_t c) {
    auto found = std::upper_bound(ranges.begin(), ranges.end(), c,
                                  [](char32_t value, const CodePointRange& range) { return value < range.first; });
    return found != ranges.begin() && c <= std::prev(found)->last;
}

// Returns a pointer into the static table, or null when c has no entry, which callers take as
// "maps to itself" or as a cue to try another table.
const CaseMapping* find_mapping(std::span<const CaseMapping> mappings, char32_t c) {
    auto found = std::lower_bound(mappings.begin(), mappings.end(), c,
                                  [](const CaseMapping& mapping, char32_t value) { return mapping.from < value; });
    return found != mappings.end() && found->from == c ? &*found : nullptr;
}

void append_mapped(std::string& out, std::span<const CaseMapping> mappings, char32_t c) {
    const CaseMapping* mapping = find_mapping(mappings, c);
    // A code point without an entry is copied as it is. U+0000 also passes this way, so the zero
    // check below drops only unused slots.
    if (mapping == nullptr) {
        base::append_utf8(out, c);
        return;
    }
    for (char32_t to : mapping->to) {
        if (to != 0) base::append_utf8(out, to);
    }
}

bool is_cased(char32_t c) { return is_lowercase(c) || is_uppercase(c) || is_titlecase(c); }
bool is_case_ignorable(char32_t c) { return in_ranges(case_ignorable_ranges, c); }

// Python's lower case of the capital sigma from `start` to `end`: the final
// form when a cased letter comes before it and none after it,
// case-ignorable characters skipped on both sides. The text is read in
// place: a decoded copy would take four times its size.
char32_t lower_sigma(std::string_view text, std::size_t start, std::size_t end) {
    bool cased_before = false;
    for (std::size_t before = start; before > 0;) {
        before = previous_code_point(text, before);
        std::size_t at = before;
        const char32_t c = next_code_point(text, at);
        // This check comes before is_cased: a character that is both case-ignorable and cased is
        // skipped and does not decide the answer.
        if (is_case_ignorable(c)) continue;
        cased_before = is_cased(c);
        break;
    }
    bool cased_after = false;
    for (std::size_t after = end; after < text.size();) {
        const char32_t c = next_code_point(text, after);
        if (is_case_ignorable(c)) continue;
        cased_after = is_cased(c);
        break;
    }
    // In "ΑΣ" the sigma has a cased letter before it and none after, so it becomes ς; in "ΣΑ", or
    // standing alone, it becomes σ.
    return cased_before && !cased_after ? U'\u03C2' : U'\u03C3';
}

// Lower-cases the code point from `start`, leaving `at` past it.
void append_lower(std::string& out, std::string_view text, std::size_t& at) {
    const std::size_t start = at;
    const char32_t c = next_code_point(text, at);
    if (c == U'\u03A3') base::append_utf8(out, lower_sigma(text, start, at));
    else append_mapped(out, lower_mappings, c);
}

// Looks at one byte, which is enough for UTF-8: the excluded characters are ASCII, and no byte of
// a multi-byte sequence equals one of them.
bool is_reference_name_char(char c) {
    return c != '\t' && c != '\n' && c != '\f' && c != ' ' && c != '<' && c != '&' && c != '#' && c != ';';
}

// The match is exact and case-sensitive, and the table must be in string_view order, which is by
// byte and not alphabetical without regard to case.
const NamedReference* find_reference(std::string_view name) {
    auto found =
        std::lower_bound(std::begin(named_references), std::end(named_references), name,
                         [](const NamedReference& entry, std::string_view wanted) { return entry.name < wanted; });
    return found != std::end(named_references) && found->name == name ? &*found : nullptr;
}

// A numeric reference's text: some numbers stand for other characters (the
// Windows-1252 ones), surrogates and numbers past Unicode for U+FFFD, and
// control and non-characters for nothing.
void append_numeric_reference(std::string& out, std::string_view digits, int base) {
    std::uint64_t number = 0;
    bool huge = false;
    for (char c : digits) {
        // Setting bit 0x20 folds upper-case hex letters to lower case, so "F" and "f" both give
        // 15. The digits are not checked here: the caller passes only characters valid in the
        // base.
        const int digit = c >= '0' && c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        // Once past the Unicode limit the number stops growing, so a digit run of any length
        // cannot overflow: the largest value reached is 0x10FFFF * 16 + 15.
        if (number > 0x10FFFF) huge = true;
        else number = number * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
    }
    // The second condition catches a number that its last digit pushed over the limit, with no
    // further digit to set huge.
    if (huge || number > 0x10FFFF) {
        base::append_utf8(out, U'\uFFFD');
        return;
    }
    const auto code = static_cast<char32_t>(number);
    auto replaced =
        std::lower_bound(std::begin(numeric_replacements), std::end(numeric_replacements), code,
                         [](const NumericReplacement& entry, char32_t wanted) { return entry.number < wanted; });
    // Replacements are looked up before the dropped code points, so a number listed in both tables
    // yields its replacement and doesn't vanish.
    if (replaced != std::end(numeric_replacements) && replaced->number == code) {
        base::append_utf8(out, replaced->replacement);
        return;
    }
    if (code >= 0xD800 && code <= 0xDFFF) {
        base::append_utf8(out, U'\uFFFD');
        return;
    }
    if (std::binary_search(std::begin(dropped_code_points), std::end(dropped_code_points), code)) return;
    base::append_utf8(out, code);
}

}  // namespace

// Copies text up to the next "&", resolves what follows, and goes on after the consumed part.
// Output is never read again, so "&amp;lt;" becomes "&lt;" and not "<". An "&" that starts no
// reference is kept.
std::string html_unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t amp = text.find('&', at);
        if (amp == std::string_view::npos) {
            out.append(text.substr(at));
            break;
        }
        out.append(text.substr(at, amp - at));
        std::size_t pos = amp + 1;
        const auto is_hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
        const auto is_dec = [](char c) { return c >= '0' && c <= '9'; };
        if (pos < text.size() && text[pos] == '#') {
            const bool hex = pos + 1 < text.size() && (text[pos + 1] == 'x' || text[pos + 1] == 'X');
            const std::size_t start = pos + (hex ? 2 : 1);
            std::size_t end = start;
            while (end < text.size() && (hex ? is_hex(text[end]) : is_dec(text[end]))) ++end;
            // At least one digit is needed, while the ";" is optional: "&#65;" and "&#65" both
            // give "A". In "&#x;" only the "&" is written here, and "#x;" is then copied as
            // ordinary text.
            if (end > start) {
                append_numeric_reference(out, text.substr(start, end - start), hex ? 16 : 10);
                at = end < text.size() && text[end] == ';' ? end + 1 : end;
                continue;
            }
            out += '&';
            at = pos;
            continue;
        }
        std::size_t end = pos;
        // The limit of 32 counts code points and not bytes, hence the step by code_point_length.
        for (std::size_t count = 0; count < 32 && end < text.size() && is_reference_name_char(text[end]); ++count)
            end += code_point_length(text, end);
        // Resuming right after the "&" lets the second one in "&&lt;" start a reference of its
        // own.
        if (end == pos) {
            out += '&';
            at = pos;
            continue;
        }
        // The ";" becomes part of the key, so the full form is tried before any shorter name.
        if (end < text.size() && text[end] == ';') ++end;
        const std::string_view name = text.substr(pos, end - pos);
        if (const NamedReference* whole = find_reference(name)) {
            out += whole->text;
            at = end;
            continue;
        }
        // The longest known name at the start, the rest kept as it is.
        bool found = false;
        // name holds at least one byte here, so size() - 1 cannot wrap. For "&notit;" the tries
        // are "notit", "noti" and "not"; the last is known, giving "¬it;". Prefixes shorter than
        // two bytes are not tried.
        for (std::size_t length = name.size() - 1; length > 1; --length) {
            if (const NamedReference* prefix = find_reference(name.substr(0, length))) {
                out += prefix->text;
                out += name.substr(length);
                found = true;
                break;
            }
        }
        if (!found) {
            out += '&';
            out += name;
        }
        at = end;
    }
    return out;
}

// The loops in this file end only because this moves `at` forward, on malformed bytes too. They
// check that `at` is inside the text before calling.
char32_t next_code_point(std::string_view text, std::size_t& at) {
    return base::decode_utf8(text, at).value_or(U'\uFFFD');
}

// Skips back over continuation bytes to a possible lead byte, then decodes forward to confirm. For
// C3 A9 with `at` 2 the decode from 0 ends at 2, so the answer is 0. For "a" followed by a lone A9
// the decode from 0 ends at 1, so the A9 stands alone and the answer is 1. With `at` 0 the
// subtraction would wrap.
std::size_t previous_code_point(std::string_view text, std::size_t at) {
    // The lead byte whose sequence ends exactly at `at`, or the byte alone.
    for (std::size_t back = 1; back <= 4 && back <= at; ++back) {
        if ((static_cast<unsigned char>(text[at - back]) & 0xc0) == 0x80) continue;
        std::size_t end = at - back;
        next_code_point(text, end);
        return end == at ? at - back : at - 1;
    }
    return at - 1;
}

bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20) || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// ASCII is decided without the tables: the wrapping and counting filters ask
// about every code point of texts of any length.
bool is_alphanumeric(char32_t c) {
    if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return in_ranges(alphanumeric_ranges, c);
}
bool is_decimal(char32_t c) { return c < 0x80 ? c >= '0' && c <= '9' : in_ranges(decimal_ranges, c); }

// Call only when is_decimal(c) holds: below the first range std::prev would step before the table.
// Ranges must start at a zero digit and may join several runs of ten, hence the modulo: in a range
// from U+1D7CE, U+1D7D8 is 10 places in and has the value 0.
int decimal_value(char32_t c) {
    auto found = std::upper_bound(std::begin(decimal_ranges), std::end(decimal_ranges), c,
                                  [](char32_t value, const CodePointRange& range) { return value < range.first; });
    return static_cast<int>((c - std::prev(found)->first) % 10);
}

bool is_identifier_start(char32_t c) { return in_ranges(identifier_start_ranges, c); }
bool is_identifier_continue(char32_t c) { return in_ranges(identifier_continue_ranges, c); }
bool is_word(char32_t c) { return c == '_' || is_alphanumeric(c); }
bool is_printable(char32_t c) { return in_ranges(printable_ranges, c); }
bool is_lowercase(char32_t c) { return in_ranges(lowercase_ranges, c); }
bool is_uppercase(char32_t c) { return in_ranges(uppercase_ranges, c); }
bool is_titlecase(char32_t c) { return in_ranges(titlecase_ranges, c); }

// Pure ASCII text needs no decoding and keeps its length. One byte of 0x80 or more sends the whole
// text through the second loop, where the result can outgrow the reserved size because a mapping
// may yield three code points.
std::string upper(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const bool ascii =
        std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
        for (char c : text) out += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        return out;
    }
    for (std::size_t at = 0; at < text.size();) {
        const char32_t c = next_code_point(text, at);
        if (c < 0x80) out += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        else append_mapped(out, upper_mappings, c);
    }
    return out;
}

std::string lower(std::string_view text) {
    const bool ascii =
        std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    std::string out;
    out.reserve(text.size());
    if (ascii) {
        for (char c : text) out += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        return out;
    }
    // append_lower gets the whole text and an offset, not a single code point, because a capital
    // sigma depends on its neighbours.
    for (std::size_t at = 0; at < text.size();) append_lower(out, text, at);
    return out;
}

// Unlike upper, this has no ASCII shortcut, so even "hELLO" depends on the tables holding the
// ASCII letters.
std::string capitalize(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    if (text.empty()) return out;
    std::size_t at = 0;
    const char32_t first = next_code_point(text, at);
    // The title table is asked first, so its form wins where title and upper case differ;
    // characters it doesn't list take their upper-case mapping.
    if (const CaseMapping* title = find_mapping(title_mappings, first)) {
        for (char32_t to : title->to) {
            if (to != 0) base::append_utf8(out, to);
        }
    } else {
        append_mapped(out, upper_mappings, first);
    }
    while (at < text.size()) append_lower(out, text, at);
    return out;
}

// Uncased characters neither help nor hurt: "a1" is lower, while "1" and the empty text are not. A
// title-case character fails both this and is_upper.
bool is_lower(std::string_view text) {
    bool cased = false;
    for (std::size_t at = 0; at < text.size();) {
        const char32_t c = next_code_point(text, at);
        if (is_uppercase(c) || is_titlecase(c)) return false;
        if (is_lowercase(c)) cased = true;
    }
    return cased;
}

bool is_upper(std::string_view text) {
    bool cased = false;
    for (std::size_t at = 0; at < text.size();) {
        const char32_t c = next_code_point(text, at);
        if (is_lowercase(c) || is_titlecase(c)) return false;
        if (is_uppercase(c)) cased = true;
    }
    return cased;
}

}  // namespace installer_commons::platform::templating::detail::unicode
