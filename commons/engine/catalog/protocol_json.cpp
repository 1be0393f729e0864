/*
 * Reads one JSON value from a text by recursive descent, and overwrites the strings inside a
 * value. The reader's parse methods share one cursor, at_, which moves only forward; a false from
 * one of them ends the whole read, with the cursor left where it stopped. Whatever was decoded by
 * then already hangs in the output tree, so read_whole can wipe it before giving nothing back.
 */
#include "commons/engine/catalog/protocol_json.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <utility>

#include "commons/base/secret_text.h"
#include "commons/base/utf8.h"

namespace installer_commons::engine::catalog {
namespace {

using nlohmann::json;

std::optional<unsigned> hex_digit(char c) {
    if (c >= '0' && c <= '9') return unsigned(c - '0');
    if (c >= 'a' && c <= 'f') return unsigned(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return unsigned(c - 'A' + 10);
    return std::nullopt;
}

// Recursion goes at most max_depth deep, which its caller keeps small.
class ProtocolJsonReader {
public:
    ProtocolJsonReader(std::string_view text, std::size_t max_depth) : text_(text), max_depth_(max_depth) {}

    std::optional<json> read_whole() {
        json out;
        if (!value(out, 0)) {
            wipe_json_strings(out);
            return std::nullopt;
        }
        skip_space();
        // Only whitespace may follow the value: "1 2" is refused here, after the 1 was read.
        if (at_ != text_.size()) {
            wipe_json_strings(out);
            return std::nullopt;
        }
        return out;
    }

private:
    void skip_space() {
        while (at_ < text_.size() &&
               (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
            ++at_;
    }

    bool take(char c) {
        skip_space();
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }

    // substr stops at the end of the text, so a cut-off "tru" simply compares unequal. What
    // follows the word is left to the caller: in "truex" the x is refused there.
    bool literal(std::string_view word) {
        if (text_.substr(at_, word.size()) != word) return false;
        at_ += word.size();
        return true;
    }

    // depth is the number of containers already open around this value. With a max_depth of 1,
    // "[1]" is read, while the inner array of "[[1]]" would be at 2 and is refused.
    bool value(json& out, std::size_t depth) {
        skip_space();
        if (at_ >= text_.size()) return false;
        switch (text_[at_]) {
            case '{': return object(out, depth + 1);
            case '[': return array(out, depth + 1);
            case '"': {
                // The string is created inside the result first and decoded in place, so its text
                // is not copied from a temporary.
                out = std::string();
                return string(out.get_ref<std::string&>());
            }
            case 't': out = true; return literal("true");
            case 'f': out = false; return literal("false");
            case 'n': out = nullptr; return literal("null");
            default: return number(out);
        }
    }

    bool object(json& out, std::size_t depth) {
        if (depth > max_depth_) return false;
        ++at_;
        out = json::object();
        if (take('}')) return true;
        // After a comma another key must follow, so {"a":1,} fails at the quote check.
        do {
            skip_space();
            if (at_ >= text_.size() || text_[at_] != '"') return false;
            std::string key;
            if (!string(key) || !take(':')) return false;
            json member;
            // The result is held back until the member is in the object: a member that failed
            // halfway may hold decoded texts, which read_whole can wipe only if they are in the
            // tree.
            const bool read = value(member, depth);
            // A repeated key keeps its last value, as the JSON library reads
            // it; the value it replaces goes wiped.
            if (auto existing = out.find(key); existing != out.end()) {
                wipe_json_strings(*existing);
                *existing = std::move(member);
            } else {
                out.emplace(std::move(key), std::move(member));
            }
            if (!read) return false;
        } while (take(','));
        return take('}');
    }

    bool array(json& out, std::size_t depth) {
        if (depth > max_depth_) return false;
        ++at_;
        out = json::array();
        if (take(']')) return true;
        do {
            json element;
            const bool read = value(element, depth);
            // Added even when its read failed, for the same wiping. When the array grows, the
            // library moves its elements and a string's text stays in its own buffer, so no stray
            // copy is left behind.
            out.push_back(std::move(element));
            if (!read) return false;
        } while (take(','));
        return take(']');
    }

    // At the opening quote. `out` is reserved once for the longest the text
    // can decode to (an escape is never shorter than what it stands for).
    bool string(std::string& out) {
        // Finds the closing quote before decoding. A backslash skips the character after it, so an
        // escaped quote does not end the string; a backslash at the very end of the text carries
        // end past the size, which the next check also catches.
        std::size_t end = at_ + 1;
        while (end < text_.size() && text_[end] != '"') end += text_[end] == '\\' ? 2 : 1;
        if (end >= text_.size()) return false;
        const std::string_view raw = text_.substr(at_ + 1, end - at_ - 1);
        at_ = end + 1;
        out.reserve(raw.size());
        if (!unescape(raw, out) || !base::is_valid_utf8(out)) {
            // Wiping comes before clear(), which sets the size to zero and leaves the bytes in the
            // buffer.
            base::wipe_memory(out.data(), out.size());
            out.clear();
            return false;
        }
        return true;
    }

    static std::optional<char32_t> code_unit(std::string_view raw, std::size_t at) {
        if (at + 4 > raw.size()) return std::nullopt;
        char32_t unit = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            const auto digit = hex_digit(raw[at + i]);
            if (!digit) return std::nullopt;
            unit = unit * 16 + *digit;
        }
        return unit;
    }

    static bool unescape(std::string_view raw, std::string& out) {
        for (std::size_t at = 0; at < raw.size();) {
            const char c = raw[at++];
            // Without the cast, bytes from 0x80 up would be negative where char is signed, and
            // UTF-8 text would be refused as control characters.
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (at >= raw.size()) return false;
            const char escaped = raw[at++];
            switch (escaped) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    auto unit = code_unit(raw, at);
                    // A low surrogate may only come second in a pair, so one standing first is
                    // refused.
                    if (!unit || (*unit >= 0xDC00 && *unit <= 0xDFFF)) return false;
                    at += 4;
                    char32_t point = *unit;
                    if (*unit >= 0xD800 && *unit <= 0xDBFF) {
                        // code_unit has checked that four digits were there, so at is at most
                        // raw.size() and substr cannot throw.
                        if (raw.substr(at, 2) != "\\u") return false;
                        const auto low = code_unit(raw, at + 2);
                        if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
                        at += 6;
                        point = 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00);
                    }
                    base::append_utf8(out, point);
                    break;
                }
                default: return false;
            }
        }
        return true;
    }

    // Checks the JSON grammar by hand before converting, since from_chars is laxer: it would take
    // leading zeros.
    bool number(json& out) {
        const std::size_t start = at_;
        const auto digits = [&] {
            const std::size_t from = at_;
            while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
            return at_ > from;
        };
        const bool negative = at_ < text_.size() && text_[at_] == '-';
        if (negative) ++at_;
        const std::size_t integer_start = at_;
        if (!digits()) return false;
        // "0" and "0.5" pass, "01" and "-01" do not.
        if (text_[integer_start] == '0' && at_ - integer_start > 1) return false;
        bool integral = true;
        if (at_ < text_.size() && text_[at_] == '.') {
            ++at_;
            if (!digits()) return false;
            integral = false;
        }
        if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
            ++at_;
            if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
            if (!digits()) return false;
            integral = false;
        }
        const char* first = text_.data() + start;
        const char* last = text_.data() + at_;
        if (integral && negative) {
            std::int64_t whole = 0;
            if (std::from_chars(first, last, whole).ec == std::errc{}) {
                out = whole;
                return true;
            }
        } else if (integral) {
            std::uint64_t whole = 0;
            // 18446744073709551616 is one past the largest unsigned value, so the conversion fails
            // and the number is read as a float below.
            if (std::from_chars(first, last, whole).ec == std::errc{}) {
                out = whole;
                return true;
            }
        }
        // Past the integers' range the JSON library reads a float too.
        double floating = 0;
        const auto [end, error] = std::from_chars(first, last, floating);
        // A number beyond the range of double, such as 1e400, is refused rather than turned into
        // infinity.
        if (end != last || error != std::errc{}) return false;
        out = floating;
        return true;
    }

    std::string_view text_;
    std::size_t at_ = 0;
    const std::size_t max_depth_;
};

}  // namespace

std::optional<json> read_protocol_json(std::string_view text, std::size_t max_depth) {
    return ProtocolJsonReader(text, max_depth).read_whole();
}

// Walking an object visits its values, not its keys. The recursion goes as deep as the value
// nests, which for values from read_protocol_json is at most max_depth.
void wipe_json_strings(json& value) {
    if (value.is_string()) {
        auto& text = value.get_ref<std::string&>();
        base::wipe_memory(text.data(), text.size());
    } else if (value.is_structured()) {
        for (json& element : value) wipe_json_strings(element);
    }
}

}  // namespace installer_commons::engine::catalog
