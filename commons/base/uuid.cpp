/*
 * Reads UUID text into 16 bytes and writes it back in one form. Uuid::parse picks the form from
 * the length alone, strips braces or the URN prefix, and hands the 32 or 36 characters left to
 * read_digits, which fills the bytes. A wrong character is reported at its position in the
 * caller's text, counted from 1.
 */
#include "commons/base/uuid.h"

#include <algorithm>

#include <fmt/core.h>

namespace installer_commons::base {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Only the character from text is lowered, so prefix must be given in lower case. The size check
// comes first because std::equal reads as many characters of text as prefix has.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    return std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
        return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
    });
}

std::unexpected<Error> invalid_character(char c, std::size_t index) {
    // The input may be anything; only printable ASCII is echoed as it is.
    std::string shown =
        c >= 0x20 && c < 0x7f ? std::string(1, c) : fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    return fail(
        fmt::format("invalid character: expected an optional prefix of `urn:uuid:` followed by "
                    "[0-9a-fA-F-], found `{}` at {}",
                    shown, index + 1));
}

// Reads 32 digits out of `text`, skipping hyphens at the positions the
// hyphenated form puts them when `hyphenated`; `offset` is where `text` began in
// the caller's input, for the error position.
Result<Uuid> read_digits(std::string_view text, bool hyphenated, std::size_t offset) {
    Uuid::Bytes bytes{};
    std::size_t digit = 0;
    // Indexes of the hyphens, each group's end counting the hyphens before it: 8, then 8 + 1 + 4 =
    // 13, 18 and 23.
    static constexpr std::size_t group_ends[] = {8, 13, 18, 23};
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (hyphenated && std::find(std::begin(group_ends), std::end(group_ends), i) != std::end(group_ends)) {
            if (c != '-') return invalid_character(c, offset + i);
            continue;
        }
        int value = hex_value(c);
        if (value < 0) {
            // A hyphen here stands where a digit is due, so the grouping is reported rather than
            // the character.
            if (c == '-') return fail("invalid group length: hyphens must separate groups of 8, 4, 4, 4 and 12 digits");
            return invalid_character(c, offset + i);
        }
        // The first digit of a pair sets the high half and the second fills the low one: "a7"
        // gives 0xa0, then 0xa7. The index stays below 16 because parse passes text with room for
        // exactly 32 digits.
        if (digit % 2 == 0) bytes[digit / 2] = static_cast<std::uint8_t>(value << 4);
        else bytes[digit / 2] |= static_cast<std::uint8_t>(value);
        ++digit;
    }
    return Uuid(bytes);
}

}  // namespace

Result<Uuid> Uuid::parse(std::string_view text) {
    switch (text.size()) {
        case 32: return read_digits(text, false, 0);
        case 36: return read_digits(text, true, 0);
        case 38:
            if (text.front() != '{') return invalid_character(text.front(), 0);
            if (text.back() != '}') return invalid_character(text.back(), 37);
            // The offset of 1 accounts for the brace, so a bad first digit is reported at position
            // 2.
            return read_digits(text.substr(1, 36), true, 1);
        case 45:
            if (!starts_with_ignoring_case(text, "urn:uuid:")) {
                return fail("invalid URN: expected the prefix `urn:uuid:` before a hyphenated UUID");
            }
            return read_digits(text.substr(9), true, 9);
        default: return fail(fmt::format("invalid length: expected length 32, 36, 38 or 45, found {}", text.size()));
    }
}

bool Uuid::is_nil() const {
    return std::all_of(bytes_.begin(), bytes_.end(), [](std::uint8_t b) { return b == 0; });
}

std::string Uuid::to_string() const {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
        // These bytes follow 8, 12, 16 and 20 digits, which gives the groups 8-4-4-4-12.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(digits[bytes_[i] >> 4]);
        out.push_back(digits[bytes_[i] & 0x0f]);
    }
    return out;
}

}  // namespace installer_commons::base
