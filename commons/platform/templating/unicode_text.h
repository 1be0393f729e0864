#pragma once
// The character classes and case mappings of Python's str, which Jinja's
// text filters and tests go by: upper, lower and title case with Python's
// full mappings (ß upper-cases to SS, a final Σ lower-cases to ς), word
// characters as its regular expressions see them, what repr() prints as it
// is, and HTML's character references. Internal to the template engine.

#include <string>
#include <string_view>

namespace installer_commons::platform::templating::detail::unicode {

// Python's whitespace (str.isspace, \s, strip()): ASCII's, the separators
// 0x1c-0x1f, NEL, the no-break spaces and Unicode's other spaces.
bool is_space(char32_t c);
bool is_alphanumeric(char32_t c);
bool is_decimal(char32_t c);
// The value of a decimal digit of any script (is_decimal).
int decimal_value(char32_t c);
bool is_identifier_start(char32_t c);
bool is_identifier_continue(char32_t c);
// \w of Python's regular expressions: alphanumeric or "_".
bool is_word(char32_t c);
bool is_printable(char32_t c);
bool is_lowercase(char32_t c);
bool is_uppercase(char32_t c);
bool is_titlecase(char32_t c);

std::string upper(std::string_view text);
std::string lower(std::string_view text);
// str.capitalize: the first character in title case, the rest lower case.
std::string capitalize(std::string_view text);
// str.islower and str.isupper: some cased character, and none of the other case.
bool is_lower(std::string_view text);
bool is_upper(std::string_view text);

// Python's html.unescape: named and numeric character references replaced
// as HTML5 reads them.
std::string html_unescape(std::string_view text);

// The code point at `at` (advancing past it); a stray byte reads as U+FFFD.
char32_t next_code_point(std::string_view text, std::size_t& at);
// Where the code point that ends at `at` (above 0) starts, as
// next_code_point reads them forward: a stray byte stands alone.
std::size_t previous_code_point(std::string_view text, std::size_t at);

}  // namespace installer_commons::platform::templating::detail::unicode
