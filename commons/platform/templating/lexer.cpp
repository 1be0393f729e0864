#include "commons/platform/templating/lexer.h"

#include "commons/base/utf8.h"
#include "commons/platform/templating/failure.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>

namespace installer_commons::platform::templating::detail {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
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
            advance_to(start + length);
            lex_tag(kind);
        }
        tokens_.push_back(Token{TokenKind::end_of_input, {}, line_});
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
            while (skip < text.size() && is_space(text[skip])) ++skip;
            text.remove_prefix(skip);
            strip_next_data_ = false;
        }
        if (!text.empty()) tokens_.push_back(Token{TokenKind::data, std::string(text), line});
    }

    // "-" right after an opening delimiter strips the whitespace that ends
    // the data before the tag.
    void strip_previous_data() {
        if (tokens_.empty() || tokens_.back().kind != TokenKind::data) return;
        std::string& text = tokens_.back().text;
        while (!text.empty() && is_space(text.back())) text.pop_back();
        if (text.empty()) tokens_.pop_back();
    }

    bool at(std::string_view text) const { return source_.substr(pos_, text.size()) == text; }

    void lex_tag(TagKind kind) {
        std::size_t open_line = line_;
        if (pos_ < source_.size() && source_[pos_] == '-') {
            strip_previous_data();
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
        tokens_.push_back(
            Token{kind == TagKind::variable ? TokenKind::variable_begin : TokenKind::block_begin, {}, open_line});
        std::vector<char> balance;
        for (;;) {
            while (pos_ < source_.size() && is_space(source_[pos_])) {
                if (source_[pos_] == '\n') ++line_;
                ++pos_;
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
                }
                if (at(end)) {
                    tokens_.push_back(
                        Token{kind == TagKind::variable ? TokenKind::variable_end : TokenKind::block_end, {}, line_});
                    pos_ += end.size();
                    return;
                }
            }
            lex_token(balance);
        }
    }

    void lex_token(std::vector<char>& balance) {
        char c = source_[pos_];
        std::size_t line = line_;
        if (is_name_start(c)) {
            std::size_t start = pos_;
            while (pos_ < source_.size() && is_name_char(source_[pos_])) ++pos_;
            tokens_.push_back(Token{TokenKind::name, std::string(source_.substr(start, pos_ - start)), line});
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
        static constexpr std::array<std::string_view, 5> two_char{"//", "==", "!=", "<=", ">="};
        for (std::string_view op : two_char) {
            if (at(op)) {
                tokens_.push_back(Token{TokenKind::op, std::string(op), line});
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
        tokens_.push_back(Token{TokenKind::op, std::string(1, c), line});
        ++pos_;
    }

    void lex_number() {
        std::size_t start = pos_;
        bool floating = false;
        while (pos_ < source_.size() && is_digit(source_[pos_])) ++pos_;
        if (pos_ + 1 < source_.size() && source_[pos_] == '.' && is_digit(source_[pos_ + 1])) {
            floating = true;
            ++pos_;
            while (pos_ < source_.size() && is_digit(source_[pos_])) ++pos_;
        }
        if (pos_ < source_.size() && (source_[pos_] == 'e' || source_[pos_] == 'E')) {
            std::size_t exponent = pos_ + 1;
            if (exponent < source_.size() && (source_[exponent] == '+' || source_[exponent] == '-')) ++exponent;
            if (exponent < source_.size() && is_digit(source_[exponent])) {
                floating = true;
                pos_ = exponent;
                while (pos_ < source_.size() && is_digit(source_[pos_])) ++pos_;
            }
        }
        tokens_.push_back(Token{floating ? TokenKind::floating : TokenKind::integer,
                                std::string(source_.substr(start, pos_ - start)), line_});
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
            switch (escaped) {
                case 'n': value += '\n'; break;
                case 't': value += '\t'; break;
                case 'r': value += '\r'; break;
                case '\\': value += '\\'; break;
                case '\'': value += '\''; break;
                case '"': value += '"'; break;
                case '\n': ++line_; break;  // a line continuation inside the literal
                case 'u': {
                    std::uint32_t code = 0;
                    std::size_t digits = 0;
                    while (digits < 4 && pos_ < source_.size() &&
                           std::isxdigit(static_cast<unsigned char>(source_[pos_]))) {
                        char h = source_[pos_++];
                        code = code * 16 + static_cast<std::uint32_t>(is_digit(h) ? h - '0' : (h | 0x20) - 'a' + 10);
                        ++digits;
                    }
                    if (digits != 4 || (code >= 0xd800 && code <= 0xdfff)) {
                        raise(TemplateErrorKind::syntax, "invalid \\u escape in string literal", name_, line_);
                    }
                    base::append_utf8(value, code);
                    break;
                }
                default:
                    // Unknown escapes stay as written, backslash included.
                    value += '\\';
                    value += escaped;
                    if (escaped == '\n') ++line_;
            }
        }
        tokens_.push_back(Token{TokenKind::string, std::move(value), open_line});
    }

    std::string_view source_;
    const Delimiters& delimiters_;
    const std::string& name_;
    std::size_t pos_ = 0;
    std::size_t line_ = 1;
    bool strip_next_data_ = false;
    // Where each opening delimiter occurs next (npos: nowhere further).
    std::array<std::size_t, 3> next_found_{};
    bool searched_ = false;
    std::vector<Token> tokens_;
};

}  // namespace

std::vector<Token> tokenize(std::string_view source, const Delimiters& delimiters, const std::string& name) {
    return Lexer(source, delimiters, name).run();
}

}  // namespace installer_commons::platform::templating::detail
