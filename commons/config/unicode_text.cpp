/*
 * Trims UTF-8 text by decoding one character at a time from each end and testing it against the
 * white space ranges. The result is a view into the caller's text, so that text must outlive it.
 */
#include "commons/config/unicode_text.h"

#include "commons/base/utf8.h"

namespace installer_commons::config {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        auto c = base::decode_utf8(text, next);
        if (!c || !is_white_space(*c)) break;
        begin = next;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last character.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
        std::size_t next = start;
        auto c = base::decode_utf8(text, next);
        // The decoded character must reach exactly to `end`. A cut-off tail such as E2 80 fails
        // here and stays.
        if (!c || next != end || !is_white_space(*c)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

}  // namespace installer_commons::config
