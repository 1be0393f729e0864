#include "commons/base/utf8.h"

#include <cstdint>
#include <cstring>

namespace installer_commons::base {

std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& at) {
    auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = lead < 0x80           ? 1
                         : (lead >> 5) == 0x6  ? 2
                         : (lead >> 4) == 0xE  ? 3
                         : (lead >> 3) == 0x1E ? 4
                                               : 0;
    if (length == 0 || at + length > text.size()) {
        ++at;
        return std::nullopt;
    }
    char32_t c = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
    for (std::size_t k = 1; k < length; ++k) {
        auto continuation = static_cast<unsigned char>(text[at + k]);
        if ((continuation >> 6) != 0x2) {
            ++at;
            return std::nullopt;
        }
        c = (c << 6) | (continuation & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not characters.
    static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < smallest[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        ++at;
        return std::nullopt;
    }
    at += length;
    return c;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    std::size_t end = 0;
    for (std::size_t next = 0; next <= max_bytes; decode_utf8(text, next)) end = next;
    return text.substr(0, end);
}

namespace {

// Most text is ASCII: eight bytes without a high bit at a time, then any
// ASCII byte, leaving `at` at the next byte that starts a longer sequence
// (or at the end).
void skip_ascii(std::string_view text, std::size_t& at) {
    while (at < text.size()) {
        if (std::uint64_t word; text.size() - at >= sizeof word) {
            std::memcpy(&word, text.data() + at, sizeof word);
            if ((word & 0x8080808080808080u) == 0) {
                at += sizeof word;
                continue;
            }
        }
        if (static_cast<unsigned char>(text[at]) >= 0x80) return;
        ++at;
    }
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        if (static_cast<unsigned char>(text[at]) < 0x80) skip_ascii(text, at);
        else if (!decode_utf8(text, at)) return false;
    }
    return true;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Valid runs are copied whole, ASCII skipped eight bytes at a time: a tool's
// output may be tens of megabytes, and copying it a character at a time was
// most of the time spent reading it.
std::string decode_utf8_lossy(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    std::size_t valid_from = 0;
    for (std::size_t at = 0; at < bytes.size();) {
        if (static_cast<unsigned char>(bytes[at]) < 0x80) {
            skip_ascii(bytes, at);
            continue;
        }
        const std::size_t start = at;
        if (!decode_utf8(bytes, at)) {
            text.append(bytes.substr(valid_from, start - valid_from));
            text.append("\xEF\xBF\xBD");
            valid_from = at;
        }
    }
    text.append(bytes.substr(valid_from));
    return text;
}

}  // namespace installer_commons::base
