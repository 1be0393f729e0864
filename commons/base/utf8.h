#pragma once
// UTF-8, strictly: no overlong forms, no surrogates, nothing past U+10FFFF.
// Every reader of outside text (configuration, catalogs, tool output, paths,
// expression and template sources) decodes through here, so they all agree
// on what counts as text.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace installer_commons::base {

// Decodes the character starting at text[at] (at < text.size()) and advances
// `at` past it. An invalid or truncated sequence gives nothing and advances by
// one byte.
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& at);

bool is_valid_utf8(std::string_view text);

// The longest start of the text of at most max_bytes that ends after a whole
// character, each byte of an invalid sequence counting as one: where a text
// is cut short.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// Appends the encoding of a code point (at most U+10FFFF).
void append_utf8(std::string& out, char32_t c);

// The bytes as UTF-8, each byte that does not start a valid sequence replaced
// by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace installer_commons::base
