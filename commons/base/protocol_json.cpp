/*
 * Reads one JSON text into a value tree by recursive descent, holding it to bounds on size, depth
 * and value count while it parses. A read starts with one reader object made for the one text; its
 * value method picks a parser by the first byte, and arrays and objects call back into it. The
 * parsers share one cursor, one fault and the caller's counts. A parser that returns false ends
 * the whole read, and the fault and cursor at that moment become the error. What was built by then
 * has its strings overwritten before it is dropped.
 */
#include "commons/base/protocol_json.h"

#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <utility>

#include "commons/base/secret_text.h"
#include "commons/base/utf8.h"

namespace installer_commons::base {
namespace {

using nlohmann::json;

// The stop and the deadline are looked at after this many values, and after
// this many bytes for texts of few values (long strings, long numbers): a
// look costs a clock read, a value tens of nanoseconds.
constexpr std::size_t values_between_looks = 4096;
constexpr std::size_t bytes_between_looks = std::size_t{256} << 10;

// Takes both cases, so 'b' and 'B' both give 11; any other character gives nullopt rather than a
// digit value that could be mistaken for 0.
std::optional<unsigned> hex_digit(char c) {
    if (c >= '0' && c <= '9') return unsigned(c - '0');
    if (c >= 'a' && c <= 'f') return unsigned(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return unsigned(c - 'A' + 10);
    return std::nullopt;
}

// Recursion goes at most max_depth deep, which its callers keep small.
class ProtocolJsonReader {
public:
    // Bounds and shape are held by reference and the text as a view, so all three must outlive the
    // reader. The cursor and look marks are not reset, so a reader serves one text.
    ProtocolJsonReader(std::string_view text, const ProtocolJsonBounds& bounds, ProtocolJsonShape& shape)
        : text_(text), bounds_(bounds), shape_(shape) {}

    std::expected<json, ProtocolJsonError> read_whole() {
        shape_.bytes = text_.size();
        // Checked before any byte is parsed, so an oversized text costs nothing to refuse; its
        // error position stays 0.
        if (text_.size() > bounds_.max_bytes) return std::unexpected(ProtocolJsonError{ProtocolJsonFault::too_large});
        json out;
        if (value(out, 0)) {
            // Only whitespace may follow the value. For "1 2" the cursor stops at byte 2 of 3, so
            // the text is refused as not_json at 2.
            skip_space();
            if (at_ == text_.size()) return out;
            fail(ProtocolJsonFault::not_json);
        }
        // The tree may hold strings read before the failure, so they are overwritten before `out`
        // is destroyed.
        wipe_json_strings(out);
        return std::unexpected(ProtocolJsonError{fault_, at_});
    }

private:
    // Returns false so that a caller can record the fault and give up in one return statement.
    bool fail(ProtocolJsonFault fault) {
        fault_ = fault;
        return false;
    }

    bool look() {
        // Both marks restart from the present position, so a look set off by bytes also puts off
        // the next one by values. After a look at value 4096, the next is due at value 8192 or
        // 262144 bytes further on, whichever comes first.
        next_look_values_ = shape_.values + values_between_looks;
        next_look_at_ = at_ + bytes_between_looks;
        // The stop is tested first, so a read that is both stopped and past its deadline reports
        // stopped.
        if (bounds_.watch.stop.stop_requested()) return fail(ProtocolJsonFault::stopped);
        if (bounds_.watch.deadline.expired()) return fail(ProtocolJsonFault::timed_out);
        return true;
    }

    void skip_space() {
        while (at_ < text_.size() &&
               (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
            ++at_;
    }

    // Skips whitespace even when the character is not there, so after a failed take the cursor
    // stands on the byte that was found instead.
    bool take(char c) {
        skip_space();
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }

    bool literal(std::string_view word) {
        // Near the end of the text substr gives a shorter piece, so a cut-off "tru" compares
        // unequal instead of reading past the end. The start must lie within the text, which value
        // has checked.
        if (text_.substr(at_, word.size()) != word) return false;
        at_ += word.size();
        return true;
    }

    // `depth`: how many arrays and objects hold the value.
    bool value(json& out, std::size_t depth) {
        // Counted before the value is parsed, so a value past the limit is refused before anything
        // is built for it. The value that breaks the limit is itself in the count.
        if (++shape_.values > bounds_.max_values) return fail(ProtocolJsonFault::too_many_values);
        // Looks happen here, between values; a single long string or number is scanned through
        // without one.
        if ((shape_.values >= next_look_values_ || at_ >= next_look_at_) && !look()) return false;
        skip_space();
        // A bare false leaves the fault at its initial not_json, so an empty text is reported as
        // not JSON at byte 0.
        if (at_ >= text_.size()) return false;
        switch (text_[at_]) {
            case '{': return object(out, depth + 1);
            case '[': return array(out, depth + 1);
            case '"': {
                ++shape_.strings;
                // The value must already hold a string, since get_ref throws on a value of another
                // type. Decoding then fills that string in place.
                out = std::string();
                return string(out.get_ref<std::string&>());
            }
            case 't': out = true; return literal("true");
            case 'f': out = false; return literal("false");
            case 'n': out = nullptr; return literal("null");
            // Whatever starts no other kind of value lands here, a stray letter or a closing
            // bracket included, and is refused for want of a digit.
            default: return number(out);
        }
    }

    bool open(std::size_t depth) {
        // `depth` counts the container being opened, so the outermost is 1 and a max_depth of 0
        // admits scalars alone. With max_depth 1, "[[1]]" fails at byte 1, the inner bracket,
        // before the recursion goes further.
        if (depth > bounds_.max_depth) return fail(ProtocolJsonFault::too_deep);
        if (depth > shape_.deepest) shape_.deepest = depth;
        ++at_;
        return true;
    }

    bool object(json& out, std::size_t depth) {
        if (!open(depth)) return false;
        ++shape_.objects;
        out = json::object();
        auto& members = out.get_ref<json::object_t&>();
        // The empty object is settled before the loop, which demands a key on each pass. That is
        // why "{}" is read but "{"a":1,}" is refused at its closing brace.
        if (take('}')) return true;
        do {
            skip_space();
            // string takes for granted that the cursor is on the opening quote and steps over it
            // unseen.
            if (at_ >= text_.size() || text_[at_] != '"') return false;
            std::string key;
            if (!string(key) || !take(':')) return false;
            // A repeated key keeps its last value, as the JSON library reads
            // it; the value it replaces goes wiped.
            auto [member, added] = members.try_emplace(std::move(key));
            // For {"a":"x","a":2} the text "x" is overwritten before 2 takes its place. Both
            // values stay in the counts, though the object ends with one member.
            if (!added) wipe_json_strings(member->second);
            if (!value(member->second, depth)) return false;
        } while (take(','));
        return take('}');
    }

    bool array(json& out, std::size_t depth) {
        if (!open(depth)) return false;
        ++shape_.arrays;
        out = json::array();
        auto& elements = out.get_ref<json::array_t&>();
        // As with objects, emptiness is settled first. After a comma a value must follow, so
        // "[1,]" fails when "]" is tried as a number.
        if (take(']')) return true;
        do {
            // Read in place: moving the elements as the list grows moves
            // their texts' pointers, never the texts.
            if (!value(elements.emplace_back(), depth)) return false;
        } while (take(','));
        return take(']');
    }

    // At the opening quote. The end is found first, so that `out` is
    // reserved once for the longest the text can decode to (an escape is
    // never shorter than what it stands for); a text of printable ASCII
    // without escapes, the most common, is then copied whole.
    bool string(std::string& out) {
        const std::size_t start = at_ + 1;
        std::size_t end = start;
        bool plain = true;
        while (end < text_.size()) {
            const auto c = static_cast<unsigned char>(text_[end]);
            if (c == '"') break;
            if (c < 0x20) {
                // Leaves the cursor on the raw control character, so the error names its exact
                // byte.
                at_ = end;
                return false;
            }
            if (c == '\\') {
                plain = false;
                // Steps over the escaped character too, so the quote in \" does not end the
                // string. This can carry `end` past the text, hence the >= below. Whether the
                // escape is a valid one is left to decode.
                end += 2;
                continue;
            }
            plain = plain && c < 0x80;
            ++end;
        }
        if (end >= text_.size()) {
            at_ = text_.size();
            return false;
        }
        const std::string_view raw = text_.substr(start, end - start);
        at_ = end + 1;
        out.reserve(raw.size());
        if (plain) {
            out.append(raw);
            return true;
        }
        if (!decode(raw, out)) {
            // The half-decoded text is overwritten while its size is still known; clearing first
            // would leave the later wipe nothing to find. This also covers object keys, which
            // wipe_json_strings does not reach.
            wipe_memory(out.data(), out.size());
            out.clear();
            // A bad escape or bad UTF-8 is reported at the string's first byte after the quote,
            // not at the faulty byte.
            at_ = start;
            return false;
        }
        return true;
    }

    static std::optional<char32_t> code_unit(std::string_view raw, std::size_t at) {
        // All four digits must lie inside the string's raw text, so an escape cut short by the
        // closing quote is refused.
        if (at + 4 > raw.size()) return std::nullopt;
        char32_t unit = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            const auto digit = hex_digit(raw[at + i]);
            if (!digit) return std::nullopt;
            unit = unit * 16 + *digit;
        }
        return unit;
    }

    // Unescapes and checks the text's UTF-8 in one pass.
    static bool decode(std::string_view raw, std::string& out) {
        for (std::size_t at = 0; at < raw.size();) {
            const char c = raw[at];
            if (static_cast<unsigned char>(c) >= 0x80) {
                const std::size_t from = at;
                // The loop relies on decode_utf8 moving `at` past the sequence; the bytes between
                // the two positions are then copied as they stand.
                if (!decode_utf8(raw, at)) return false;
                out.append(raw.substr(from, at - from));
                continue;
            }
            ++at;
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
                    // A low surrogate may not come first; it is valid only as the second half of a
                    // pair.
                    if (!unit || (*unit >= 0xDC00 && *unit <= 0xDFFF)) return false;
                    at += 4;
                    char32_t point = *unit;
                    if (*unit >= 0xD800 && *unit <= 0xDBFF) {
                        if (raw.substr(at, 2) != "\\u") return false;
                        const auto low = code_unit(raw, at + 2);
                        if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
                        at += 6;
                        point = 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00);
                    }
                    append_utf8(out, point);
                    break;
                }
                default: return false;
            }
        }
        return true;
    }

    // Checks the JSON grammar by hand first, as from_chars is laxer about such things as leading
    // zeros, then converts the span found.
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
        // "0" and "0.5" pass, while "01" has two integer digits starting with a zero and is
        // refused.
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
            // The span is known to be a sign and digits, so the one way to fail is overflow, which
            // falls through to the floating read. "-0" becomes the signed integer 0.
            if (std::from_chars(first, last, whole).ec == std::errc{}) {
                out = whole;
                return true;
            }
        } else if (integral) {
            std::uint64_t whole = 0;
            // 18446744073709551615 still fits and stays unsigned; one more and the number is read
            // as a double.
            if (std::from_chars(first, last, whole).ec == std::errc{}) {
                out = whole;
                return true;
            }
        }
        // Past the integers' range the JSON library reads a float too, as
        // strtod reads it: a value too small for a double is 0, one too
        // large refused.
        double floating = 0;
        const auto [end, error] = std::from_chars(first, last, floating);
        // from_chars gives the same error for both ends of the range, so too_large tells them
        // apart. 1e-400 becomes 0.0 and -1e-400 becomes -0.0, while 1e400 is refused as not_json.
        if (error == std::errc::result_out_of_range && end == last && !too_large(std::string_view(first, last))) {
            out = negative ? -0.0 : 0.0;
            return true;
        }
        if (end != last || error != std::errc{}) return false;
        out = floating;
        return true;
    }

    // Whether a number no double holds is too large rather than too small,
    // told by where its first significant digit stands: out of a double's
    // range, that is hundreds of places away from the point.
    static bool too_large(std::string_view number) {
        std::size_t at = number.front() == '-' ? 1 : 0;
        long long magnitude = 0;
        while (at < number.size() && number[at] == '0') ++at;
        const std::size_t integer_start = at;
        while (at < number.size() && number[at] >= '0' && number[at] <= '9') ++at;
        // Integer digits after leading zeros count upwards, zeros right after the point count
        // downwards, and the exponent is added. 1e400 gives 1 + 400 = 401, too large; 0.001e-400
        // gives -2 - 400 = -402, too small.
        magnitude = static_cast<long long>(std::min<std::size_t>(at - integer_start, 1'000'000'000));
        if (at < number.size() && number[at] == '.') {
            ++at;
            const std::size_t fraction_start = at;
            // Once the integer part has a nonzero digit, the fraction cannot change where the
            // first significant digit stands.
            if (magnitude == 0) {
                while (at < number.size() && number[at] == '0') ++at;
                magnitude = -static_cast<long long>(std::min<std::size_t>(at - fraction_start, 1'000'000'000));
            }
            while (at < number.size() && number[at] >= '0' && number[at] <= '9') ++at;
        }
        if (at < number.size() && (number[at] == 'e' || number[at] == 'E')) {
            ++at;
            const bool below = at < number.size() && number[at] == '-';
            if (at < number.size() && (number[at] == '+' || number[at] == '-')) ++at;
            long long exponent = 0;
            // The cap keeps an exponent of any length from overflowing: the product stays near ten
            // billion at most, well within a long long.
            for (; at < number.size(); ++at) exponent = std::min(exponent * 10 + (number[at] - '0'), 1'000'000'000LL);
            magnitude += below ? -exponent : exponent;
        }
        return magnitude > 0;
    }

    std::string_view text_;
    const ProtocolJsonBounds& bounds_;
    ProtocolJsonShape& shape_;
    // The next byte to read, and on failure the position the error reports.
    std::size_t at_ = 0;
    std::size_t next_look_values_ = values_between_looks;
    std::size_t next_look_at_ = bytes_between_looks;
    // Starts as not_json so that parsers can return a plain false for bad syntax; the other faults
    // are set through fail.
    ProtocolJsonFault fault_ = ProtocolJsonFault::not_json;
};

}  // namespace

// `bounds` and `text_bytes` must be those of the failed read, since the error carries neither the
// limits nor the text's size.
std::string protocol_json_fault_text(const ProtocolJsonError& error, std::size_t text_bytes,
                                     const ProtocolJsonBounds& bounds) {
    switch (error.fault) {
        case ProtocolJsonFault::not_json: return fmt::format("is not JSON (at byte {})", error.at);
        case ProtocolJsonFault::too_large:
            return fmt::format("takes {} bytes, more than the {} it may", text_bytes, bounds.max_bytes);
        case ProtocolJsonFault::too_deep: return fmt::format("nests deeper than {} levels", bounds.max_depth);
        case ProtocolJsonFault::too_many_values: return fmt::format("holds more than {} values", bounds.max_values);
        case ProtocolJsonFault::stopped: return "was stopped while it was read";
        case ProtocolJsonFault::timed_out: return "was not read within its time";
    }
    // Reached only if the fault holds a value outside the enumerators.
    return {};
}

std::expected<json, ProtocolJsonError> read_protocol_json(std::string_view text, const ProtocolJsonBounds& bounds,
                                                          ProtocolJsonShape* shape) {
    ProtocolJsonShape counted;
    auto read = ProtocolJsonReader(text, bounds, counted).read_whole();
    // Copied out on failure as well, so a caller can see how far a refused text got; whatever
    // `shape` held before is replaced.
    if (shape) *shape = counted;
    return read;
}

void wipe_json_strings(json& value) {
    if (value.is_string()) {
        auto& text = value.get_ref<std::string&>();
        wipe_memory(text.data(), text.size());
    } else if (value.is_structured()) {
        // Iterating a json object yields its member values, not its keys. The recursion goes as
        // deep as the value nests, which for a value from this reader is at most max_depth.
        for (json& element : value) wipe_json_strings(element);
    }
}

}  // namespace installer_commons::base
