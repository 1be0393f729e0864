/*
 * Turns text, characters and durations into forms fit for logs and messages. Text is decoded one
 * character at a time; append_escaped decides how each character is written, and a byte that does
 * not decode is shown in hex. Quoting and sanitize_for_message share the loop in escape(), while
 * escape_controls runs its own because it must measure each escaped piece before accepting it.
 */
#include "commons/base/debug_format.h"

#include <fmt/core.h>

#include <algorithm>

#include "commons/base/utf8.h"

namespace installer_commons::base {
namespace {

// The characters that reorder the text around them (Unicode's Bidi_Control):
// printed raw, an outside value could make a log line or a page read other
// than it is written.
bool is_bidi_control(char32_t c) {
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// The raw argument holds the bytes of c itself and is copied when no escape applies. A quote of
// '\0' means that no quote character is escaped. The keep_backslash test has to come before the
// switch, which would double the backslash.
void append_escaped(std::string& out, char32_t c, std::string_view raw, char quote, bool keep_backslash = false) {
    if (keep_backslash && c == '\\') {
        out += '\\';
        return;
    }
    switch (c) {
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\t': out += "\\t"; return;
        case '\\': out += "\\\\"; return;
        default: break;
    }
    if (quote != '\0' && c == static_cast<char32_t>(quote)) {
        out += '\\';
        out += quote;
        return;
    }
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0) || is_bidi_control(c)) {
        out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        return;
    }
    out.append(raw);
}

std::string escape(std::string_view text, char quote, bool keep_backslash = false) {
    std::string out;
    out.reserve(text.size() + 2);
    for (std::size_t i = 0; i < text.size();) {
        std::size_t next = i;
        // The loop relies on next moving forward even when decoding fails. Only the byte at i is
        // printed then, so a failure that skipped more than one byte would drop the others from
        // the output.
        auto c = decode_utf8(text, next);
        if (!c) out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
        else append_escaped(out, *c, text.substr(i, next - i), quote, keep_backslash);
        i = next;
    }
    return out;
}

}  // namespace

std::string debug_quote(std::string_view text) { return "\"" + escape(text, '"') + "\""; }

std::string debug_char(char32_t c) {
    std::string raw;
    append_utf8(raw, c);
    std::string out = "'";
    append_escaped(out, c, raw, '\'');
    return out + "'";
}

std::string debug_duration(std::chrono::nanoseconds duration) {
    using std::chrono::nanoseconds;
    // Negative durations are shown as zero; clamping before the cast keeps them from becoming huge
    // unsigned values.
    auto ns = static_cast<std::uint64_t>(duration.count() < 0 ? 0 : duration.count());
    struct Unit {
        std::uint64_t scale;
        const char* suffix;
    };
    static constexpr Unit units[] = {{1'000'000'000, "s"}, {1'000'000, "ms"}, {1'000, "µs"}, {1, "ns"}};
    for (const auto& unit : units) {
        // Units run from largest to smallest, so the first that fits is used; the scale of 1 also
        // accepts zero, giving "0ns".
        if (ns >= unit.scale || unit.scale == 1) {
            std::uint64_t whole = ns / unit.scale;
            std::uint64_t frac = ns % unit.scale;
            std::string text = std::to_string(whole);
            if (frac != 0) {
                // Adding the scale keeps the leading zeros of the fraction. For 1,050,000,000 ns
                // the remainder 50,000,000 becomes "1050000000", then "050000000" without its
                // first digit, and finally "1.05s".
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
    std::string_view kept = utf8_prefix(text, max_bytes);
    std::string out = escape(kept, '\0');
    if (kept.size() < text.size()) out += "…";
    return out;
}

std::string escape_controls(std::string_view text, std::size_t max_bytes) {
    // Cut after escaping: a text of control characters grows up to eight
    // times as it is escaped, and the bound is on what reaches the reader.
    std::string out;
    out.reserve(std::min(text.size(), max_bytes) + 4);
    std::string one;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t next = i;
        const auto c = decode_utf8(text, next);
        one.clear();
        if (!c) one = fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
        else append_escaped(one, *c, text.substr(i, next - i), '\0', true);
        // A piece goes in whole or not at all, and one that fills the bound exactly still fits.
        // With a bound of 13 and six-byte escapes, two are kept. The ellipsis is added on top of
        // the bound.
        if (out.size() + one.size() > max_bytes) return out + "…";
        out += one;
        i = next;
    }
    return out;
}

std::string limit_text(std::chrono::milliseconds limit) {
    // Zero counts as whole seconds and gives "0 s"; 1500 ms stays "1500 ms".
    if (limit.count() % 1000 == 0) return fmt::format("{} s", limit.count() / 1000);
    return fmt::format("{} ms", limit.count());
}

}  // namespace installer_commons::base
