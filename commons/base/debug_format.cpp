#include "commons/base/debug_format.h"

#include <fmt/core.h>

namespace installer_commons::base {
namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 if it is invalid.
std::size_t utf8_length(std::string_view s, std::size_t i, char32_t& out) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return 0;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        auto cb = static_cast<unsigned char>(s[i + k]);
        if ((cb >> 6) != 0x2) return 0;
        c = (c << 6) | (cb & 0x3F);
    }
    static constexpr char32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < min_for_len[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    out = c;
    return len;
}

void append_escaped(std::string& out, char32_t c, std::string_view raw, char quote) {
    switch (c) {
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\t': out += "\\t"; return;
        case '\0': out += "\\0"; return;
        case '\\': out += "\\\\"; return;
        default: break;
    }
    if (c == static_cast<char32_t>(quote)) {
        out += '\\';
        out += quote;
        return;
    }
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) {
        out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        return;
    }
    out.append(raw);
}

std::string escape(std::string_view text, char quote) {
    std::string out;
    out.reserve(text.size() + 2);
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = 0;
        std::size_t len = utf8_length(text, i, c);
        if (len == 0) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
            ++i;
            continue;
        }
        append_escaped(out, c, text.substr(i, len), quote);
        i += len;
    }
    return out;
}

}  // namespace

std::string debug_quote(std::string_view text) { return "\"" + escape(text, '"') + "\""; }

std::string debug_char(char32_t c) {
    std::string raw;
    if (c < 0x80) raw += static_cast<char>(c);
    else if (c < 0x800) { raw += static_cast<char>(0xC0 | (c >> 6)); raw += static_cast<char>(0x80 | (c & 0x3F)); }
    else if (c < 0x10000) { raw += static_cast<char>(0xE0 | (c >> 12)); raw += static_cast<char>(0x80 | ((c >> 6) & 0x3F)); raw += static_cast<char>(0x80 | (c & 0x3F)); }
    else { raw += static_cast<char>(0xF0 | (c >> 18)); raw += static_cast<char>(0x80 | ((c >> 12) & 0x3F)); raw += static_cast<char>(0x80 | ((c >> 6) & 0x3F)); raw += static_cast<char>(0x80 | (c & 0x3F)); }
    std::string out = "'";
    append_escaped(out, c, raw, '\'');
    return out + "'";
}

std::string debug_duration(std::chrono::nanoseconds duration) {
    using std::chrono::nanoseconds;
    auto ns = static_cast<std::uint64_t>(duration.count() < 0 ? 0 : duration.count());
    struct Unit { std::uint64_t scale; const char* suffix; };
    static constexpr Unit units[] = {{1'000'000'000, "s"}, {1'000'000, "ms"}, {1'000, "µs"}, {1, "ns"}};
    for (const auto& unit : units) {
        if (ns >= unit.scale || unit.scale == 1) {
            std::uint64_t whole = ns / unit.scale;
            std::uint64_t frac = ns % unit.scale;
            std::string text = std::to_string(whole);
            if (frac != 0) {
                std::string digits = std::to_string(unit.scale + frac).substr(1);
                while (!digits.empty() && digits.back() == '0') digits.pop_back();
                text += "." + digits;
            }
            return text + unit.suffix;
        }
    }
    return "0ns";
}

std::string sanitize_for_message(std::string_view text, std::size_t max_bytes) {
    bool cut = text.size() > max_bytes;
    if (cut) {
        std::size_t end = max_bytes;
        // Back off to a character boundary.
        while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
        text = text.substr(0, end);
    }
    std::string out = escape(text, '\0');
    if (cut) out += "…";
    return out;
}

}  // namespace installer_commons::base
