#include "commons/platform/templating/lexer.h"

#include "commons/base/utf8.h"
#include "commons/platform/templating/failure.h"
#include "commons/platform/templating/unicode_text.h"
#include "commons/platform/templating/value.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>

namespace installer_commons::platform::templating::detail {
namespace {

// Python's whitespace, which Jinja's "-" strips and which may stand between
// the tokens of a tag: the length of the one at `at`, or 0.
std::size_t whitespace_at(std::string_view text, std::size_t at) {
    if (at >= text.size()) return 0;
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) return unicode::is_space(byte) ? 1 : 0;
    std::size_t end = at;
    return unicode::is_space(unicode::next_code_point(text, end)) ? end - at : 0;
}

// The length of the whitespace that ends `text`.
std::size_t trailing_whitespace(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0 && static_cast<unsigned char>(text[end - 1]) < 0x80 && whitespace_at(text, end - 1) == 1) --end;
    if (end == 0 || static_cast<unsigned char>(text[end - 1]) < 0x80) return text.size() - end;
    // A character outside ASCII ends the text: find where the last one
    // that is not whitespace ends, reading forwards.
    std::size_t content_end = 0;
    for (std::size_t at = 0; at < text.size();) {
        if (const std::size_t length = whitespace_at(text, at)) {
            at += length;
            continue;
        }
        at += code_point_length(text, at);
        content_end = at;
    }
    return text.size() - content_end;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || is_digit(c); }

std::string describe_char(char c) {
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f) return fmt::format("'{}'", c);
    return fmt::format("byte 0x{:02x}", byte);
}

enum class TagKind { variable, block, comment };

class Lexer {
public:
    Lexer(std::string_view source, const Delimiters& delimiters, const std::string& name)
        : source_(source), delimiters_(delimiters), name_(name) {}

    std::vector<Token> run() {
        while (pos_ < source_.size()) {
            auto [start, kind, length] = next_tag_start();
            if (start > pos_) add_data(source_.substr(pos_, start - pos_));
            if (start == std::string_view::npos || start >= source_.size()) {
                advance_to(source_.size());
                break;
            }
            // A "-" before the previous tag's end strips only data right
            // after that tag.
            strip_next_data_ = false;
            if (kind == TagKind::block && lex_raw(start)) {
                data_before_tag_ = false;
                continue;
            }
            advance_to(start + length);
            lex_tag(kind);
            data_before_tag_ = false;
        }
        tokens_.emplace_back(TokenKind::end_of_input, std::string(), line_);
        return std::move(tokens_);
    }

private:
    struct TagStart {
        std::size_t position;
        TagKind kind;
        std::size_t length;
    };

    // Finds the earliest opening delimiter at or after pos_; on a tie the
    // longest delimiter wins. The last found position of each delimiter is
    // kept until the scan passes it, so a long text with many tags is
    // scanned once per delimiter rather than once per tag.
    TagStart next_tag_start() {
        const std::array<std::pair<TagKind, const std::string*>, 3> starts{{
            {TagKind::comment, &delimiters_.comment_start},
            {TagKind::block, &delimiters_.block_start},
            {TagKind::variable, &delimiters_.variable_start},
        }};
        TagStart best{std::string_view::npos, TagKind::variable, 0};
        for (std::size_t i = 0; i < starts.size(); ++i) {
            std::size_t& found = next_found_[i];
            if (!searched_ || (found != std::string_view::npos && found < pos_))
                found = source_.find(*starts[i].second, pos_);
            if (found == std::string_view::npos) continue;
            std::size_t length = starts[i].second->size();
            if (found < best.position || (found == best.position && length > best.length)) {
                best = TagStart{found, starts[i].first, length};
            }
        }
        searched_ = true;
        return best;
    }

    void advance_to(std::size_t target) {
        line_ += static_cast<std::size_t>(std::count(source_.begin() + static_cast<std::ptrdiff_t>(pos_),
                                                     source_.begin() + static_cast<std::ptrdiff_t>(target), '\n'));
        pos_ = target;
    }

    void add_data(std::string_view text) {
        std::size_t line = line_;
        if (strip_next_data_) {
            std::size_t skip = 0;
            while (std::size_t length = whitespace_at(text, skip)) skip += length;
            text.remove_prefix(skip);
            strip_next_data_ = false;
        }
        if (!text.empty()) {
            tokens_.emplace_back(TokenKind::data, std::string(text), line);
            data_before_tag_ = true;
        }
    }

    // "-" right after an opening delimiter strips the whitespace that ends
    // the data before the tag.
    // Only data right before this tag: a comment between them keeps the
    // data as it is.
    void strip_previous_data() {
        if (!data_before_tag_ || tokens_.empty() || tokens_.back().kind != TokenKind::data) return;
        std::string& text = tokens_.back().text;
        text.resize(text.size() - trailing_whitespace(text));
        if (text.empty()) tokens_.pop_back();
    }

    bool at(std::string_view text) const { return source_.substr(pos_, text.size()) == text; }

    std::size_t skip_whitespace(std::size_t at) const {
        while (std::size_t length = whitespace_at(source_, at)) at += length;
        return at;
    }

    // Where a "raw" or "endraw" tag starting at `start` (at its block
    // delimiter) ends, and its whitespace control: `sign` is the character
    // after the opening delimiter ('-', '+' or 0), `strip_after` whether it
    // ends with "-" and a delimiter. npos when there is no such tag.
    struct RawTag {
        std::size_t end = std::string_view::npos;
        char sign = 0;
        bool strip_after = false;
    };
    RawTag raw_tag(std::size_t start, std::string_view word, bool plus_closes) const {
        RawTag tag;
        std::size_t at = start + delimiters_.block_start.size();
        if (at < source_.size() && (source_[at] == '-' || source_[at] == '+')) tag.sign = source_[at++];
        at = skip_whitespace(at);
        if (source_.substr(at, word.size()) != word) return {};
        at = skip_whitespace(at + word.size());
        const std::string& close = delimiters_.block_end;
        if (source_.substr(at, 1 + close.size()) == "-" + close) {
            tag.strip_after = true;
            tag.end = skip_whitespace(at + 1 + close.size());
        } else if (plus_closes && source_.substr(at, 1 + close.size()) == "+" + close) {
            tag.end = at + 1 + close.size();
        } else if (source_.substr(at, close.size()) == close) {
            tag.end = at + close.size();
        }
        return tag;
    }

    // A raw block: its content is data, tags and all, up to the first
    // endraw tag. False when the block tag at `start` is no raw tag.
    bool lex_raw(std::size_t start) {
        const RawTag begin = raw_tag(start, "raw", false);
        if (begin.end == std::string_view::npos) return false;
        advance_to(start);
        const std::size_t open_line = line_;
        if (begin.sign == '-') strip_previous_data();
        advance_to(begin.end);
        for (std::size_t search = pos_;;) {
            const std::size_t candidate = source_.find(delimiters_.block_start, search);
            if (candidate == std::string_view::npos) {
                raise(TemplateErrorKind::syntax, "unexpected end of template, the raw block is not closed with endraw",
                      name_, open_line);
            }
            const RawTag finish = raw_tag(candidate, "endraw", true);
            if (finish.end == std::string_view::npos) {
                search = candidate + 1;
                continue;
            }
            std::string_view content = source_.substr(pos_, candidate - pos_);
            if (finish.sign == '-') content.remove_suffix(trailing_whitespace(content));
            if (!content.empty()) tokens_.emplace_back(TokenKind::data, std::string(content), line_);
            advance_to(finish.end);
            // "-" before the closing delimiter of endraw took the whitespace after it.
            return true;
        }
    }

    void lex_tag(TagKind kind) {
        std::size_t open_line = line_;
        // "-" after the opening delimiter strips the whitespace before the
        // tag; "+" keeps it, which it is anyway without lstrip_blocks.
        if (pos_ < source_.size() && source_[pos_] == '-') {
            strip_previous_data();
            ++pos_;
        } else if (pos_ < source_.size() && source_[pos_] == '+') {
            ++pos_;
        }
        if (kind == TagKind::comment) {
            std::size_t end = source_.find(delimiters_.comment_end, pos_);
            if (end == std::string_view::npos) {
                raise(TemplateErrorKind::syntax,
                      fmt::format("unexpected end of template, the comment is not closed with '{}'",
                                  delimiters_.comment_end),
                      name_, open_line);
            }
            if (end > pos_ && source_[end - 1] == '-') strip_next_data_ = true;
            advance_to(end + delimiters_.comment_end.size());
            return;
        }
        const std::string& end = kind == TagKind::variable ? delimiters_.variable_end : delimiters_.block_end;
        tokens_.emplace_back(kind == TagKind::variable ? TokenKind::variable_begin : TokenKind::block_begin,
                             std::string(), open_line);
        std::vector<char> balance;
        for (;;) {
            while (std::size_t length = whitespace_at(source_, pos_)) {
                if (source_[pos_] == '\n') ++line_;
                pos_ += length;
            }
            if (pos_ >= source_.size()) {
                raise(TemplateErrorKind::syntax,
                      fmt::format("unexpected end of template, the tag is not closed with '{}'", end), name_,
                      open_line);
            }
            // Closing delimiters made of brackets (as "]]" is) close the tag
            // only when every bracket opened inside it is closed, so that
            // x[y[0]] still reads as an expression.
            if (balance.empty()) {
                if (source_[pos_] == '-' && source_.substr(pos_ + 1, end.size()) == end) {
                    strip_next_data_ = true;
                    ++pos_;
                } else if (kind == TagKind::block && source_[pos_] == '+' &&
                           source_.substr(pos_ + 1, end.size()) == end) {
                    // "+" keeps the newline after a block, which trim_blocks
                    // would take; the engine never trims it.
                    ++pos_;
                }
                if (at(end)) {
                    tokens_.emplace_back(kind == TagKind::variable ? TokenKind::variable_end : TokenKind::block_end,
                                         std::string(), line_);
                    pos_ += end.size();
                    return;
                }
            }
            lex_token(balance);
        }
    }

    // A name character at `at` (its length in bytes), or 0: ASCII letters,
    // digits and "_", and beyond ASCII what Python's \w or its identifiers
    // take.
    std::size_t name_char_at(std::size_t at) const {
        const auto byte = static_cast<unsigned char>(source_[at]);
        if (byte < 0x80) return is_name_char(source_[at]) ? 1 : 0;
        std::size_t end = at;
        const char32_t c = unicode::next_code_point(source_, end);
        return unicode::is_word(c) || unicode::is_identifier_continue(c) ? end - at : 0;
    }

    // Names are Python identifiers, in any script: a run of name
    // characters that does not make one (it starts with a digit of another
    // script, or holds a character no identifier may) is an error.
    void lex_name() {
        const std::size_t start = pos_;
        bool ascii = true;
        while (pos_ < source_.size()) {
            const std::size_t length = name_char_at(pos_);
            if (length == 0) break;
            ascii = ascii && length == 1;
            pos_ += length;
        }
        const std::string_view name = source_.substr(start, pos_ - start);
        // An ASCII name starts with a letter or "_" (digits start numbers),
        // which makes it an identifier.
        if (ascii) {
            tokens_.emplace_back(TokenKind::name, std::string(name), line_);
            return;
        }
        std::size_t at = 0;
        bool valid = true;
        for (bool first = true; at < name.size(); first = false) {
            const char32_t c = unicode::next_code_point(name, at);
            valid =
                valid && (c == '_' || (first ? unicode::is_identifier_start(c) : unicode::is_identifier_continue(c)));
        }
        if (!valid) raise(TemplateErrorKind::syntax, fmt::format("'{}' is not a name", excerpt(name)), name_, line_);
        tokens_.emplace_back(TokenKind::name, std::string(name), line_);
    }

    void lex_token(std::vector<char>& balance) {
        char c = source_[pos_];
        std::size_t line = line_;
        if (is_name_start(c) || (static_cast<unsigned char>(c) >= 0x80 && name_char_at(pos_) > 0)) {
            lex_name();
            return;
        }
        if (is_digit(c)) {
            lex_number();
            return;
        }
        if (c == '\'' || c == '"') {
            lex_string(c);
            return;
        }
        static constexpr std::array<std::string_view, 6> two_char{"//", "**", "==", "!=", "<=", ">="};
        for (std::string_view op : two_char) {
            if (at(op)) {
                tokens_.emplace_back(TokenKind::op, std::string(op), line);
                pos_ += 2;
                return;
            }
        }
        static constexpr std::string_view single = "+-*/%~<>=.,:|()[]{}";
        if (single.find(c) == std::string_view::npos) {
            raise(TemplateErrorKind::syntax, fmt::format("unexpected character {}", describe_char(c)), name_, line);
        }
        if (c == '(' || c == '[' || c == '{') {
            balance.push_back(c == '(' ? ')' : c == '[' ? ']' : '}');
        } else if (c == ')' || c == ']' || c == '}') {
            if (balance.empty() || balance.back() != c) {
                raise(TemplateErrorKind::syntax, fmt::format("unexpected '{}'", c), name_, line);
            }
            balance.pop_back();
        }
        tokens_.emplace_back(TokenKind::op, std::string(1, c), line);
        ++pos_;
    }

    // The end of a run of decimal digits with single underscores between
    // them ("1_000"), or npos when there is no digit at `at`.
    std::size_t digit_run_end(std::size_t at) const {
        if (at >= source_.size() || !is_digit(source_[at])) return std::string_view::npos;
        while (at < source_.size()) {
            if (is_digit(source_[at])) ++at;
            else if (source_[at] == '_' && at + 1 < source_.size() && is_digit(source_[at + 1])) ++at;
            else break;
        }
        return at;
    }

    // Numbers as Jinja reads them: floats with a fraction or an exponent,
    // integers in decimal (no leading zeros) or with a 0b, 0o or 0x prefix,
    // digits grouped with single underscores. The parser turns the text into
    // a value.
    void lex_number() {
        const std::size_t start = pos_;
        const std::size_t whole_end = digit_run_end(start);
        // After a dot ("x.0.1") the digits are an index, never a fraction.
        const bool after_dot = start > 0 && source_[start - 1] == '.';
        if (!after_dot) {
            std::size_t end = whole_end;
            bool floating = false;
            if (end < source_.size() && source_[end] == '.') {
                const std::size_t fraction_end = digit_run_end(end + 1);
                if (fraction_end != std::string_view::npos) {
                    end = fraction_end;
                    floating = true;
                }
            }
            if (end < source_.size() && (source_[end] == 'e' || source_[end] == 'E')) {
                std::size_t exponent = end + 1;
                if (exponent < source_.size() && (source_[exponent] == '+' || source_[exponent] == '-')) ++exponent;
                const std::size_t exponent_end = digit_run_end(exponent);
                if (exponent_end != std::string_view::npos) {
                    end = exponent_end;
                    floating = true;
                }
            }
            if (floating) {
                add_number(TokenKind::floating, start, end);
                return;
            }
        }
        const auto prefixed = [&](char letter, auto is_valid) -> std::size_t {
            if (source_[start] != '0' || start + 1 >= source_.size() || (source_[start + 1] | 0x20) != letter)
                return std::string_view::npos;
            std::size_t at = start + 2;
            std::size_t digits = 0;
            while (at < source_.size()) {
                if (is_valid(source_[at])) ++at, ++digits;
                else if (source_[at] == '_' && at + 1 < source_.size() && is_valid(source_[at + 1])) ++at;
                else break;
            }
            return digits == 0 ? std::string_view::npos : at;
        };
        std::size_t end = prefixed('b', [](char c) { return c == '0' || c == '1'; });
        if (end == std::string_view::npos) end = prefixed('o', [](char c) { return c >= '0' && c <= '7'; });
        if (end == std::string_view::npos)
            end = prefixed('x', [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
        if (end == std::string_view::npos) {
            if (source_[start] != '0') {
                end = whole_end;
            } else {
                // A leading zero is only ever followed by zeros: "007" is not a number.
                end = start + 1;
                while (end < source_.size() &&
                       (source_[end] == '0' ||
                        (source_[end] == '_' && end + 1 < source_.size() && source_[end + 1] == '0')))
                    ++end;
            }
        }
        add_number(TokenKind::integer, start, end);
    }

    void add_number(TokenKind kind, std::size_t start, std::size_t end) {
        tokens_.emplace_back(kind, std::string(source_.substr(start, end - start)), line_);
        pos_ = end;
    }

    // Reads a fixed number of hexadecimal digits at pos_.
    std::uint32_t hex_digits(std::size_t count, const char* what) {
        std::uint32_t code = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (pos_ >= source_.size() || !std::isxdigit(static_cast<unsigned char>(source_[pos_])))
                raise(TemplateErrorKind::syntax, fmt::format("invalid {} escape in string literal", what), name_,
                      line_);
            const char h = source_[pos_++];
            code = code * 16 + static_cast<std::uint32_t>(is_digit(h) ? h - '0' : (h | 0x20) - 'a' + 10);
        }
        return code;
    }

    void append_code_point(std::string& value, std::uint32_t code, const char* what) {
        if ((code >= 0xd800 && code <= 0xdfff) || code > 0x10ffff)
            raise(TemplateErrorKind::syntax, fmt::format("invalid {} escape in string literal", what), name_, line_);
        base::append_utf8(value, code);
    }

    // The escapes of a Python string literal, which is what a Jinja string
    // literal is; an unknown escape stays as written, backslash included.
    void decode_escape(char escaped, std::string& value) {
        switch (escaped) {
            case 'n': value += '\n'; return;
            case 't': value += '\t'; return;
            case 'r': value += '\r'; return;
            case 'a': value += '\a'; return;
            case 'b': value += '\b'; return;
            case 'f': value += '\f'; return;
            case 'v': value += '\v'; return;
            case '\\': value += '\\'; return;
            case '\'': value += '\''; return;
            case '"': value += '"'; return;
            case '\n': ++line_; return;  // a line continuation inside the literal
            case 'x': append_code_point(value, hex_digits(2, "\\x"), "\\x"); return;
            case 'u': append_code_point(value, hex_digits(4, "\\u"), "\\u"); return;
            case 'U': append_code_point(value, hex_digits(8, "\\U"), "\\U"); return;
            case 'N':
                raise(TemplateErrorKind::syntax, "\\N{...} escapes are not supported in string literals", name_, line_);
            default: break;
        }
        if (escaped >= '0' && escaped <= '7') {
            std::uint32_t code = static_cast<std::uint32_t>(escaped - '0');
            for (int i = 0; i < 2 && pos_ < source_.size() && source_[pos_] >= '0' && source_[pos_] <= '7'; ++i)
                code = code * 8 + static_cast<std::uint32_t>(source_[pos_++] - '0');
            append_code_point(value, code, "octal");
            return;
        }
        value += '\\';
        value += escaped;
    }

    void lex_string(char quote) {
        std::size_t open_line = line_;
        std::string value;
        ++pos_;
        for (;;) {
            if (pos_ >= source_.size()) {
                raise(TemplateErrorKind::syntax, "unterminated string literal", name_, open_line);
            }
            char c = source_[pos_++];
            if (c == quote) break;
            if (c == '\n') ++line_;
            if (c != '\\') {
                value += c;
                continue;
            }
            if (pos_ >= source_.size()) continue;
            char escaped = source_[pos_++];
            decode_escape(escaped, value);
        }
        tokens_.emplace_back(TokenKind::string, std::move(value), open_line);
    }

    std::string_view source_;
    const Delimiters& delimiters_;
    const std::string& name_;
    std::size_t pos_ = 0;
    std::size_t line_ = 1;
    bool strip_next_data_ = false;
    bool data_before_tag_ = false;  // the last token is data that ends where the current tag starts
    // Where each opening delimiter occurs next (npos: nowhere further).
    std::array<std::size_t, 3> next_found_{};
    bool searched_ = false;
    // Made in place (emplace_back) rather than moved in: a long template
    // has millions.
    std::vector<Token> tokens_;
};

}  // namespace

std::vector<Token> tokenize(std::string_view source, const Delimiters& delimiters, const std::string& name) {
    return Lexer(source, delimiters, name).run();
}

}  // namespace installer_commons::platform::templating::detail
