// The lexer and the recursive-descent parser. Precedence, lowest first:
// ?:, ||, &&, relations (< <= > >= == != in), + -, * / %, unary ! -, then
// member selection, indexing and calls.

#include "commons/base/utf8.h"
#include "commons/platform/cel/ast.h"
#include "commons/platform/cel/expression.h"
#include "commons/platform/cel/functions.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

namespace installer_commons::platform::cel {
namespace detail {

// The underscores stand where the operands go, which keeps the unary minus "-_" apart from the
// binary "_-_". The switch has no default, and the return after it serves a value outside the
// enumeration.
const char* operator_name(Operator op) {
    switch (op) {
        case Operator::add: return "_+_";
        case Operator::subtract: return "_-_";
        case Operator::multiply: return "_*_";
        case Operator::divide: return "_/_";
        case Operator::modulo: return "_%_";
        case Operator::equal: return "_==_";
        case Operator::not_equal: return "_!=_";
        case Operator::less: return "_<_";
        case Operator::less_equal: return "_<=_";
        case Operator::greater: return "_>_";
        case Operator::greater_equal: return "_>=_";
        case Operator::in: return "@in";
        case Operator::negate: return "-_";
        case Operator::logical_not: return "!_";
    }
    return "?";
}

}  // namespace detail

namespace {

using detail::Macro;
using detail::Node;
using detail::NodeKind;
using detail::NodePtr;
using detail::Operator;
// Unqualified below: the number parser has a local named `base`.
using installer_commons::base::append_utf8;
using installer_commons::base::is_valid_utf8;

// `true`, `false`, `null` and `in` have kinds of their own, so the parser does not accept them as
// a field name after a dot. The reserved words stay `ident` and carry a flag instead, because
// `a.namespace` has to work.
enum class Tok {
    end,
    int_lit,
    uint_lit,
    double_lit,
    string_lit,
    bytes_lit,
    ident,
    kw_true,
    kw_false,
    kw_null,
    kw_in,
    lparen,
    rparen,
    lbracket,
    rbracket,
    lbrace,
    rbrace,
    dot,
    comma,
    colon,
    question,
    bang,
    minus,
    plus,
    star,
    slash,
    percent,
    lt,
    le,
    gt,
    ge,
    eq,
    ne,
    and_,
    or_,
};

// `text` is a view, so the source has to outlive the tokens. It stays empty for punctuation and
// for string and bytes literals, whose decoded content is in `literal`. A number's sign is not
// part of the token: the magnitude is unsigned, and the parser decides on the range once it knows
// whether a minus came before.
struct Token {
    Tok kind = Tok::end;
    std::size_t position = 0;
    std::string_view text;        // identifier name, or the literal's source text (a view of the source)
    std::string literal;          // decoded string or bytes literal
    std::uint64_t magnitude = 0;  // int and uint literals
    bool int_overflow = false;    // magnitude does not fit uint64
    double real = 0;
    bool reserved = false;  // a reserved word: a field or method name, never a variable or function
};

// Words the language reserves as identifiers. They still name fields and
// methods after a dot: Kubernetes data has fields such as `namespace`.
constexpr std::string_view reserved_words[] = {"as",        "break",  "const",  "continue", "else", "for",
                                               "function",  "if",     "import", "let",      "loop", "package",
                                               "namespace", "return", "var",    "void",     "while"};

bool is_reserved(std::string_view word) { return std::ranges::find(reserved_words, word) != std::end(reserved_words); }

// Identifiers that name a type when nothing else does.
constexpr std::array<std::string_view, 10> type_identifiers = {"int",   "uint", "double", "bool",      "string",
                                                               "bytes", "list", "map",    "null_type", "type"};

// `position` is a byte offset into the source; Expression::parse turns it into a line and a
// column.
struct SyntaxFault {
    std::size_t position;
    std::string message;
};

// Turns the source into a flat list of tokens in one pass. `pos_` is the sole moving state: each
// helper starts at it and leaves it just past what it consumed. A lexer serves one run, since
// nothing sets the position back.
class Lexer {
public:
    explicit Lexer(std::string_view source) : source_(source) {}

    std::expected<std::vector<Token>, SyntaxFault> run() {
        std::vector<Token> tokens;
        // About one token for every few bytes: growing the list moved every
        // token made so far.
        tokens.reserve(source_.size() / 3 + 2);
        while (true) {
            skip_space_and_comments();
            if (pos_ >= source_.size()) {
                // The closing `end` token is what lets the parser look at its current token
                // without a bounds check.
                tokens.push_back(Token{Tok::end, pos_, {}, {}, 0, false, 0});
                return tokens;
            }
            auto token = next();
            if (!token) return std::unexpected(token.error());
            tokens.push_back(std::move(*token));
        }
    }

private:
    std::string_view source_;
    std::size_t pos_ = 0;

    // Past the end this gives a NUL, which matches none of the characters the callers compare
    // with, so looking ahead needs no length check.
    char peek(std::size_t ahead = 0) const { return pos_ + ahead < source_.size() ? source_[pos_ + ahead] : '\0'; }

    // The comment loop stops at the line break and leaves it to the next turn of the outer loop. A
    // comment on the last line simply runs to the end of the source.
    void skip_space_and_comments() {
        while (pos_ < source_.size()) {
            const char c = source_[pos_];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
                ++pos_;
            } else if (c == '/' && peek(1) == '/') {
                while (pos_ < source_.size() && source_[pos_] != '\n') ++pos_;
            } else {
                return;
            }
        }
    }

    // ASCII letters only, independent of the locale. A letter outside ASCII is therefore accepted
    // inside string literals and comments but is an unexpected character elsewhere.
    static bool is_ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
    static bool is_digit(char c) { return c >= '0' && c <= '9'; }
    static bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
    // The caller has to have checked the character with is_hex or as an octal digit; anything else
    // gives a meaningless number.
    static int hex_value(char c) {
        if (is_digit(c)) return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return c - 'A' + 10;
    }

    // Expects `pos_` to be on a character, which run() ensures. The order of the tests matters:
    // string prefixes come before identifiers because r and b are letters too, and numbers come
    // before punctuation so that .5 is one number and not a dot followed by 5.
    std::expected<Token, SyntaxFault> next() {
        const std::size_t start = pos_;
        const char c = source_[pos_];
        Token token;
        token.position = start;

        // String prefixes: r, b, rb, br in either case.
        if (c == 'r' || c == 'R' || c == 'b' || c == 'B') {
            bool raw = false, bytes = false;
            // Looks ahead with `j` and leaves `pos_` alone until a quote is found, so a plain
            // identifier such as `b` or `bar` falls through to the identifier branch untouched.
            // Each letter counts once: in rr'x' the second r ends the prefix, no quote follows,
            // and `rr` becomes an identifier.
            std::size_t j = pos_;
            while (j < source_.size() && j < pos_ + 2) {
                const char p = source_[j];
                if ((p == 'r' || p == 'R') && !raw) raw = true;
                else if ((p == 'b' || p == 'B') && !bytes) bytes = true;
                else break;
                ++j;
            }
            if (j < source_.size() && (source_[j] == '"' || source_[j] == '\'')) {
                // Moves to the opening quote, as string_literal expects, while `start` still marks
                // the prefix for error positions.
                pos_ = j;
                return string_literal(start, raw, bytes);
            }
        }
        if (c == '"' || c == '\'') return string_literal(start, false, false);
        if (is_ident_start(c)) {
            while (pos_ < source_.size() && (is_ident_start(source_[pos_]) || is_digit(source_[pos_]))) ++pos_;
            token.text = source_.substr(start, pos_ - start);
            if (token.text == "true") token.kind = Tok::kw_true;
            else if (token.text == "false") token.kind = Tok::kw_false;
            else if (token.text == "null") token.kind = Tok::kw_null;
            else if (token.text == "in") token.kind = Tok::kw_in;
            else {
                token.kind = Tok::ident;
                // Only flagged here. Whether the word is allowed depends on what comes before it,
                // which the parser knows.
                token.reserved = is_reserved(token.text);
            }
            return token;
        }
        if (is_digit(c) || (c == '.' && is_digit(peek(1)))) return number(start);

        // Takes the longer operator when the second character matches, so `<=` is one token and
        // not `<` followed by `=`.
        const auto two = [&](char second, Tok pair, Tok single) {
            if (peek(1) == second) {
                pos_ += 2;
                token.kind = pair;
            } else {
                pos_ += 1;
                token.kind = single;
            }
            return token;
        };
        switch (c) {
            case '(':
                ++pos_;
                token.kind = Tok::lparen;
                return token;
            case ')':
                ++pos_;
                token.kind = Tok::rparen;
                return token;
            case '[':
                ++pos_;
                token.kind = Tok::lbracket;
                return token;
            case ']':
                ++pos_;
                token.kind = Tok::rbracket;
                return token;
            case '{':
                ++pos_;
                token.kind = Tok::lbrace;
                return token;
            case '}':
                ++pos_;
                token.kind = Tok::rbrace;
                return token;
            case '.':
                ++pos_;
                token.kind = Tok::dot;
                return token;
            case ',':
                ++pos_;
                token.kind = Tok::comma;
                return token;
            case ':':
                ++pos_;
                token.kind = Tok::colon;
                return token;
            case '?':
                ++pos_;
                token.kind = Tok::question;
                return token;
            case '-':
                ++pos_;
                token.kind = Tok::minus;
                return token;
            case '+':
                ++pos_;
                token.kind = Tok::plus;
                return token;
            case '*':
                ++pos_;
                token.kind = Tok::star;
                return token;
            case '/':
                ++pos_;
                token.kind = Tok::slash;
                return token;
            case '%':
                ++pos_;
                token.kind = Tok::percent;
                return token;
            case '<': return two('=', Tok::le, Tok::lt);
            case '>': return two('=', Tok::ge, Tok::gt);
            case '!': return two('=', Tok::ne, Tok::bang);
            // There is no single `=`, `&` or `|` in the language. These cases leave the switch and
            // end in the error below.
            case '=':
                if (peek(1) == '=') {
                    pos_ += 2;
                    token.kind = Tok::eq;
                    return token;
                }
                break;
            case '&':
                if (peek(1) == '&') {
                    pos_ += 2;
                    token.kind = Tok::and_;
                    return token;
                }
                break;
            case '|':
                if (peek(1) == '|') {
                    pos_ += 2;
                    token.kind = Tok::or_;
                    return token;
                }
                break;
            default: break;
        }
        return std::unexpected(SyntaxFault{start, fmt::format("unexpected character '{}'", printable(c))});
    }

    // Control characters and bytes of 0x7f and above are written as hex, so that one byte cut out
    // of a multi-byte character does not make the message invalid UTF-8. The first byte of é
    // appears as \xc3.
    static std::string printable(char c) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7f) return fmt::format("\\x{:02x}", u);
        return std::string(1, c);
    }

    // Reads a hexadecimal number, a decimal integer or a double starting at `pos_`. An integer too
    // large for 64 bits is not an error here: it is flagged, and the parser reports it with the
    // sign it found.
    std::expected<Token, SyntaxFault> number(std::size_t start) {
        Token token;
        token.position = start;
        if (source_[pos_] == '0' && (peek(1) == 'x' || peek(1) == 'X')) {
            pos_ += 2;
            const std::size_t digits_start = pos_;
            std::uint64_t value = 0;
            bool overflow = false;
            while (pos_ < source_.size() && is_hex(source_[pos_])) {
                // Tested before the shift, while the top four bits are still there: if one of them
                // is set, the shift would push it out. Sixteen digits always fit, and leading
                // zeros do no harm, since the test is on the value and not on the number of
                // digits.
                if (value > (UINT64_MAX >> 4)) overflow = true;
                value = (value << 4) | static_cast<std::uint64_t>(hex_value(source_[pos_]));
                ++pos_;
            }
            if (pos_ == digits_start) return std::unexpected(SyntaxFault{start, "hexadecimal literal without digits"});
            token.magnitude = value;
            token.int_overflow = overflow;
            token.kind = Tok::int_lit;
            if (peek() == 'u' || peek() == 'U') {
                ++pos_;
                token.kind = Tok::uint_lit;
            }
            // Taken after the suffix, so that messages quote the u as well.
            token.text = source_.substr(start, pos_ - start);
            return token;
        }
        while (pos_ < source_.size() && is_digit(source_[pos_])) ++pos_;
        bool is_double = false;
        // The dot belongs to the number only when a digit follows. In `1.size()` the number is 1,
        // and the dot starts a member selection.
        if (peek() == '.' && is_digit(peek(1))) {
            is_double = true;
            ++pos_;
            while (pos_ < source_.size() && is_digit(source_[pos_])) ++pos_;
        }
        if (peek() == 'e' || peek() == 'E') {
            // Tries the exponent with `j` and commits to it only once a digit is found. `1e5` and
            // `1e-5` are doubles, while `1e` is the integer 1 followed by the identifier `e`.
            std::size_t j = pos_ + 1;
            if (j < source_.size() && (source_[j] == '+' || source_[j] == '-')) ++j;
            if (j < source_.size() && is_digit(source_[j])) {
                is_double = true;
                pos_ = j;
                while (pos_ < source_.size() && is_digit(source_[pos_])) ++pos_;
            }
        }
        token.text = source_.substr(start, pos_ - start);
        if (is_double) {
            token.kind = Tok::double_lit;
            const auto [end, ec] =
                std::from_chars(token.text.data(), token.text.data() + token.text.size(), token.real);
            // On this error from_chars leaves its output unchanged, so the value has to be set
            // here. 1e999 becomes infinity and 1e-999 becomes 0.
            if (ec == std::errc::result_out_of_range) {
                // Past the largest double: the language reads it as infinity,
                // and a number below the smallest as zero.
                token.real = token.text.find_first_of("eE") != std::string_view::npos &&
                                     token.text[token.text.find_first_of("eE") + 1] == '-'
                                 ? 0.0
                                 : HUGE_VAL;
            } else if (ec != std::errc() || end != token.text.data() + token.text.size()) {
                return std::unexpected(
                    SyntaxFault{start, fmt::format("invalid number '{}'", detail::excerpt(token.text))});
            }
            return token;
        }
        // `text` holds just the digits at this point. The suffix is added to it further down, once
        // the conversion is done.
        const auto [end, ec] =
            std::from_chars(token.text.data(), token.text.data() + token.text.size(), token.magnitude);
        if (ec == std::errc::result_out_of_range) token.int_overflow = true;
        token.kind = Tok::int_lit;
        if (peek() == 'u' || peek() == 'U') {
            ++pos_;
            token.kind = Tok::uint_lit;
            token.text = source_.substr(start, pos_ - start);
        }
        return token;
    }

    // Starts on the opening quote and ends just past the closing one, with the decoded content in
    // `literal`. Errors about the literal as a whole carry `start`, so an unterminated string is
    // reported where it begins and not at the end of the source.
    std::expected<Token, SyntaxFault> string_literal(std::size_t start, bool raw, bool bytes) {
        const char quote = source_[pos_];
        // Three quotes open a triple-quoted literal. For '' the third character is no quote, so
        // one quote is skipped and the next closes the empty string. Inside triple quotes, line
        // breaks and single quote characters are ordinary content.
        const bool triple = peek(1) == quote && peek(2) == quote;
        pos_ += triple ? 3 : 1;
        std::string out;
        while (true) {
            if (pos_ >= source_.size()) return std::unexpected(SyntaxFault{start, "unterminated string literal"});
            const char c = source_[pos_];
            if (triple) {
                if (c == quote && peek(1) == quote && peek(2) == quote) {
                    pos_ += 3;
                    break;
                }
            } else {
                if (c == quote) {
                    ++pos_;
                    break;
                }
                if (c == '\n' || c == '\r')
                    return std::unexpected(SyntaxFault{start, "line break inside a string literal"});
            }
            // In a raw literal the backslash is an ordinary character and does not protect a
            // quote: r'\' is complete and holds one backslash. Otherwise escape() consumes the
            // whole sequence, so an escaped quote is not seen by the closing test above.
            if (c == '\\' && !raw) {
                auto escaped = escape(out, bytes);
                if (!escaped) return std::unexpected(escaped.error());
                continue;
            }
            out += c;
            ++pos_;
        }
        // Bytes literals skip this test because they may hold any bytes, such as b'\xff'.
        if (!bytes && !is_valid_utf8(out))
            return std::unexpected(SyntaxFault{start, "string literal is not valid UTF-8"});
        Token token;
        token.kind = bytes ? Tok::bytes_lit : Tok::string_lit;
        token.position = start;
        token.literal = std::move(out);
        return token;
    }

    // Decodes one escape sequence at pos_ (a backslash) into `out`.
    std::expected<void, SyntaxFault> escape(std::string& out, bool bytes) {
        // Kept because `pos_` moves on while the digits are read; faults point at the backslash.
        const std::size_t at = pos_;
        const auto fault = [&](std::string message) { return std::unexpected(SyntaxFault{at, std::move(message)}); };
        if (pos_ + 1 >= source_.size()) return fault("unterminated escape sequence");
        const char e = source_[pos_ + 1];
        pos_ += 2;
        switch (e) {
            case 'a': out += '\a'; return {};
            case 'b': out += '\b'; return {};
            case 'f': out += '\f'; return {};
            case 'n': out += '\n'; return {};
            case 'r': out += '\r'; return {};
            case 't': out += '\t'; return {};
            case 'v': out += '\v'; return {};
            case '\\': out += '\\'; return {};
            case '?': out += '?'; return {};
            case '"': out += '"'; return {};
            case '\'': out += '\''; return {};
            case '`': out += '`'; return {};
            default: break;
        }
        // Number of digits still to read after the character in `e`. For octal that character is
        // itself the first of three digits, so two remain.
        std::size_t digits = 0;
        int base = 16;
        if (e == 'x' || e == 'X') digits = 2;
        else if (e == 'u') digits = 4;
        else if (e == 'U') digits = 8;
        else if (e >= '0' && e <= '3') {
            // The first octal digit is at most 3, which keeps the largest sequence, \377, at 255.
            digits = 2;
            base = 8;
        } else {
            return fault(fmt::format("invalid escape sequence '\\{}'", printable(e)));
        }
        // For \101 the value starts at 1 and becomes 1 * 8 + 0 = 8, then 8 * 8 + 1 = 65, the
        // letter A. Eight hexadecimal digits just fill the 32 bits, so the loop cannot overflow.
        std::uint32_t value = base == 8 ? static_cast<std::uint32_t>(e - '0') : 0;
        for (std::size_t i = 0; i < digits; ++i) {
            // At the end of the source this is a NUL, which is no digit, so a sequence cut short
            // is reported as incomplete.
            const char d = peek();
            const bool ok = base == 8 ? (d >= '0' && d <= '7') : is_hex(d);
            if (!ok) return fault("incomplete escape sequence");
            value = value * static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(hex_value(d));
            ++pos_;
        }
        const bool octet = base == 8 || e == 'x' || e == 'X';
        if (bytes && octet) {
            out += static_cast<char>(value);
            return {};
        }
        // Refuses numbers above the Unicode range and surrogate halves, neither of which has a
        // valid UTF-8 form.
        if (value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff))
            return fault("escape sequence is not a valid code point");
        append_utf8(out, value);
        return {};
    }
};

// Builds the tree from the token list, with one method per precedence level: each reads its
// operands through the next tighter level and then loops over its own operators. All of them share
// the position `at_` and the recorded fault. A null node means that a fault has been recorded, so
// callers just pass it on. A parser serves one run, since the position is not set back and the
// fault is moved out.
class Parser {
public:
    // Keeps a reference to the limits, which therefore have to outlive the parser.
    Parser(std::vector<Token> tokens, const Limits& limits) : tokens_(std::move(tokens)), limits_(limits) {}

    std::expected<NodePtr, CelError> run() {
        auto root = expression();
        if (!root) return std::unexpected(std::move(fault_));
        // A complete expression may still be followed by leftovers: in `1 2` the tree for 1 is
        // done while the token 2 remains.
        if (current().kind != Tok::end) {
            fail_at(current().position, fmt::format("unexpected {}", describe_token(current())));
            return std::unexpected(std::move(fault_));
        }
        return root;
    }

    // Where the first fault was found, as a byte offset; the caller turns it
    // into a line and column.
    std::size_t fault_position() const { return fault_position_; }

private:
    CelError fault_;
    std::size_t fault_position_ = 0;
    std::vector<Token> tokens_;
    std::size_t at_ = 0;
    const Limits& limits_;
    // How many calls of expression() are open at the moment, as opposed to the depth of the
    // finished nodes.
    std::size_t recursion_ = 0;

    // Failures are recorded here and signalled by a null node, which keeps the
    // many small parse functions free of error plumbing.
    std::nullptr_t fail_at(std::size_t position, std::string message, CelErrorKind kind = CelErrorKind::syntax) {
        // The first fault wins. It lies closest to the cause, and a caller that adds another while
        // backing out does not replace it.
        if (fault_.message.empty()) {
            fault_ = CelError{kind, std::move(message), {}};
            fault_position_ = position;
        }
        return nullptr;
    }

    // Stays in range because the list ends with the `end` token and no parse method steps over
    // that one.
    const Token& current() const { return tokens_[at_]; }
    bool accept(Tok kind) {
        if (current().kind != kind) return false;
        ++at_;
        return true;
    }

    // Covers the tokens whose message depends on their text. Callers use describe_token, which
    // handles the fixed spellings first and falls back to this one.
    static std::string describe(const Token& token) {
        switch (token.kind) {
            case Tok::end: return "end of expression";
            case Tok::ident: return fmt::format("identifier '{}'", detail::excerpt(token.text));
            case Tok::int_lit:
            case Tok::uint_lit:
            case Tok::double_lit: return fmt::format("number '{}'", detail::excerpt(token.text));
            case Tok::string_lit:
            case Tok::bytes_lit: return "string literal";
            default: return "token";
        }
    }

    // Consumes the token if it is the wanted one; otherwise records a fault that names both what
    // was wanted and what was found.
    bool expect(Tok kind, const char* what) {
        if (accept(kind)) return true;
        fail_at(current().position, fmt::format("expected {} but found {}", what, describe_token(current())));
        return false;
    }

    static std::string describe_token(const Token& token) {
        static constexpr std::pair<Tok, const char*> punctuation[] = {
            {Tok::lparen, "'('"}, {Tok::rparen, "')'"},     {Tok::lbracket, "'['"},     {Tok::rbracket, "']'"},
            {Tok::lbrace, "'{'"}, {Tok::rbrace, "'}'"},     {Tok::dot, "'.'"},          {Tok::comma, "','"},
            {Tok::colon, "':'"},  {Tok::question, "'?'"},   {Tok::bang, "'!'"},         {Tok::minus, "'-'"},
            {Tok::plus, "'+'"},   {Tok::star, "'*'"},       {Tok::slash, "'/'"},        {Tok::percent, "'%'"},
            {Tok::lt, "'<'"},     {Tok::le, "'<='"},        {Tok::gt, "'>'"},           {Tok::ge, "'>='"},
            {Tok::eq, "'=='"},    {Tok::ne, "'!='"},        {Tok::and_, "'&&'"},        {Tok::or_, "'||'"},
            {Tok::kw_in, "'in'"}, {Tok::kw_true, "'true'"}, {Tok::kw_false, "'false'"}, {Tok::kw_null, "'null'"}};
        for (const auto& [kind, text] : punctuation)
            if (kind == token.kind) return text;
        return describe(token);
    }

    // Computes the depth from the children: a leaf has 1, and 1 + 2 has 2. Since children exist
    // before their parent, the check stops growth at the first node over the limit, and the
    // evaluation, which recurses along the tree, is bounded by the same number. On failure the
    // children are freed with the node.
    NodePtr make(NodeKind kind, std::size_t position, std::vector<NodePtr> children) {
        auto node = std::make_unique<Node>();
        node->kind = kind;
        node->position = position;
        std::size_t deepest = 0;
        for (const auto& child : children) deepest = std::max(deepest, child->depth);
        node->depth = deepest + 1;
        node->children = std::move(children);
        if (node->depth > limits_.max_nesting)
            return fail_at(position, fmt::format("expression nests deeper than {} levels", limits_.max_nesting),
                           CelErrorKind::limit_exceeded);
        return node;
    }

    NodePtr make_binary(Operator op, std::size_t position, NodePtr lhs, NodePtr rhs) {
        // Filled by push_back because unique pointers cannot be copied out of an initializer list.
        std::vector<NodePtr> children;
        children.reserve(2);
        children.push_back(std::move(lhs));
        children.push_back(std::move(rhs));
        auto node = make(NodeKind::binary, position, std::move(children));
        if (node) node->op = op;
        return node;
    }

    // A left-associative run of one operator (a + b + c …) becomes one node
    // whose operands the evaluator folds from the left, so a long sum does not
    // nest one level per term, as chains of && and || do not. `chain` says
    // whether `lhs` is the node this loop is building.
    NodePtr extend_chain(Operator op, std::size_t position, NodePtr lhs, NodePtr rhs, bool& chain) {
        // For 1 + 2 + 3 - 4 the first + makes a node of two operands, the second adds 3 to it, and
        // the - starts a new node with the sum as its left operand. The depths are 2, 2 and 3.
        // `chain` is tested first because a left side that this loop did not build may be a
        // literal, whose `op` says nothing, or a parenthesised sum, which stays a node of its own.
        if (chain && lhs->op == op) {
            // make() is not involved when an operand is added, so the depth and its limit have to
            // be kept up here. The new operand sits one level below the node.
            lhs->depth = std::max(lhs->depth, rhs->depth + 1);
            if (lhs->depth > limits_.max_nesting)
                return fail_at(position, fmt::format("expression nests deeper than {} levels", limits_.max_nesting),
                               CelErrorKind::limit_exceeded);
            lhs->children.push_back(std::move(rhs));
            return lhs;
        }
        chain = true;
        return make_binary(op, position, std::move(lhs), std::move(rhs));
    }

    NodePtr make_unary(Operator op, std::size_t position, NodePtr operand) {
        std::vector<NodePtr> children;
        children.push_back(std::move(operand));
        auto node = make(NodeKind::unary, position, std::move(children));
        if (node) node->op = op;
        return node;
    }

    NodePtr literal(std::size_t position, Value value) {
        auto node = make(NodeKind::literal, position, {});
        if (node) node->value = std::move(value);
        return node;
    }

    // Parentheses and nested literals recurse without adding a node level, so
    // the parser bounds its own recursion as well.
    struct RecursionGuard {
        // A reference to the parser's counter, so the destructor lowers it on every way out of the
        // method, early returns included.
        std::size_t& depth;
        explicit RecursionGuard(std::size_t& d) : depth(d) { ++depth; }
        ~RecursionGuard() { --depth; }
    };

    // The entry point for a whole expression, and also for what stands in parentheses, brackets,
    // argument lists and map entries. Since such nesting comes back through here, this is where
    // the recursion is counted. With a limit of 100, the 101st open call fails.
    NodePtr expression() {
        RecursionGuard guard(recursion_);
        if (recursion_ > limits_.max_nesting)
            return fail_at(current().position,
                           fmt::format("expression nests deeper than {} levels", limits_.max_nesting),
                           CelErrorKind::limit_exceeded);
        const std::size_t position = current().position;
        auto condition = logical(Tok::or_);
        if (!condition) return nullptr;
        if (!accept(Tok::question)) return condition;
        // The middle branch is read at the level of ||, so a conditional there needs parentheses.
        // The last branch is a full expression, which makes a ? b : c ? d : e group as a ? b : (c
        // ? d : e).
        auto then_branch = logical(Tok::or_);
        if (!then_branch) return nullptr;
        if (!expect(Tok::colon, "':'")) return nullptr;
        auto else_branch = expression();
        if (!else_branch) return nullptr;
        std::vector<NodePtr> children;
        children.reserve(3);
        children.push_back(std::move(condition));
        children.push_back(std::move(then_branch));
        children.push_back(std::move(else_branch));
        return make(NodeKind::conditional, position, std::move(children));
    }

    // A chain of || (or of &&) becomes one node, so long chains do not nest.
    NodePtr logical(Tok op) {
        // The finished node points at its first operand, unlike the binary nodes, which point at
        // their operator.
        const std::size_t position = current().position;
        auto first = op == Tok::or_ ? logical(Tok::and_) : relation();
        // Without an operator the operand is returned as it is, so a plain value gains no levels
        // on its way up through the precedence methods.
        if (!first || current().kind != op) return first;
        std::vector<NodePtr> children;
        children.push_back(std::move(first));
        // The operands of || are read through the && level, so a || b && c becomes an "or" of two
        // operands, the second being the "and" of b and c.
        while (accept(op)) {
            auto next = op == Tok::or_ ? logical(Tok::and_) : relation();
            if (!next) return nullptr;
            children.push_back(std::move(next));
        }
        return make(op == Tok::or_ ? NodeKind::logical_or : NodeKind::logical_and, position, std::move(children));
    }

    // Groups from the left and makes a new node for each operator, so a < b < c is (a < b) < c.
    // Runs are not merged as in addition(), and each further comparison costs one level of depth.
    NodePtr relation() {
        auto lhs = addition();
        while (lhs) {
            const Token& token = current();
            std::optional<Operator> op;
            switch (token.kind) {
                case Tok::lt: op = Operator::less; break;
                case Tok::le: op = Operator::less_equal; break;
                case Tok::gt: op = Operator::greater; break;
                case Tok::ge: op = Operator::greater_equal; break;
                case Tok::eq: op = Operator::equal; break;
                case Tok::ne: op = Operator::not_equal; break;
                case Tok::kw_in: op = Operator::in; break;
                default: break;
            }
            if (!op) break;
            const std::size_t position = token.position;
            ++at_;
            auto rhs = addition();
            if (!rhs) return nullptr;
            lhs = make_binary(*op, position, std::move(lhs), std::move(rhs));
        }
        return lhs;
    }

    NodePtr addition() {
        auto lhs = multiplication();
        // Starts out false for each call, so a left operand that arrives already built is wrapped
        // and not extended.
        bool chain = false;
        while (lhs && (current().kind == Tok::plus || current().kind == Tok::minus)) {
            const Operator op = current().kind == Tok::plus ? Operator::add : Operator::subtract;
            const std::size_t position = current().position;
            ++at_;
            auto rhs = multiplication();
            if (!rhs) return nullptr;
            lhs = extend_chain(op, position, std::move(lhs), std::move(rhs), chain);
        }
        return lhs;
    }

    // Same scheme as addition(), one level tighter. A change of operator starts a new node: a * b
    // / c is a division with the product on its left.
    NodePtr multiplication() {
        auto lhs = unary();
        bool chain = false;
        while (lhs && (current().kind == Tok::star || current().kind == Tok::slash || current().kind == Tok::percent)) {
            const Operator op = current().kind == Tok::star    ? Operator::multiply
                                : current().kind == Tok::slash ? Operator::divide
                                                               : Operator::modulo;
            const std::size_t position = current().position;
            ++at_;
            auto rhs = unary();
            if (!rhs) return nullptr;
            lhs = extend_chain(op, position, std::move(lhs), std::move(rhs), chain);
        }
        return lhs;
    }

    // Reads a run of one prefix operator, either ! or -, and then a member. The two do not mix
    // without parentheses: in !-1 the member after the ! would start with a minus, which primary()
    // rejects.
    NodePtr unary() {
        const std::size_t position = current().position;
        if (current().kind == Tok::bang) {
            // Counted in a loop and not by recursion, so a long row of ! does not deepen the
            // stack. The nodes are made afterwards, and the loop ends as soon as make() reports
            // the depth limit with a null node.
            std::size_t count = 0;
            while (accept(Tok::bang)) ++count;
            auto operand = member();
            for (std::size_t i = 0; operand && i < count; ++i)
                operand = make_unary(Operator::logical_not, position, std::move(operand));
            return operand;
        }
        if (current().kind == Tok::minus) {
            std::size_t count = 0;
            while (accept(Tok::minus)) ++count;
            NodePtr operand;
            // A minus right before a number is part of the literal, which is
            // how the most negative int can be written at all.
            if (current().kind == Tok::int_lit || current().kind == Tok::double_lit) {
                // The reference stays valid after the step forward, since the token list does not
                // change during parsing.
                const Token& token = current();
                ++at_;
                if (token.kind == Tok::double_lit) {
                    operand = literal(token.position, Value::double_(-token.real));
                } else {
                    // One more than the largest int is allowed here, because 2 to the power of 63
                    // is the magnitude of the smallest int.
                    if (token.int_overflow || token.magnitude > (std::uint64_t{1} << 63))
                        return fail_at(token.position,
                                       fmt::format("integer literal -{} is out of range", detail::excerpt(token.text)));
                    // Negated as an unsigned number, where wrapping is well defined. For
                    // 9223372036854775808 the result has the same bits, which read as signed are
                    // the smallest int.
                    operand = literal(token.position, Value::int64(static_cast<std::int64_t>(0 - token.magnitude)));
                }
                // One minus went into the literal, and the rest become negations: --1 is the
                // negation of the literal -1.
                --count;
                // Suffixes bind to the literal with its sign, whereas -x.y negates the selected
                // field, because member() reads the suffixes before the minus is applied.
                if (operand) operand = suffixes(std::move(operand));
            } else {
                operand = member();
            }
            for (std::size_t i = 0; operand && i < count; ++i)
                operand = make_unary(Operator::negate, position, std::move(operand));
            return operand;
        }
        return member();
    }

    NodePtr member() {
        auto node = primary();
        if (!node) return nullptr;
        return suffixes(std::move(node));
    }

    // Wraps the node once for each selection, index or call that follows, so a.b[0].c() grows from
    // the inside out and the last suffix ends up as the root. Each suffix adds a level, which
    // bounds long chains through make().
    NodePtr suffixes(NodePtr node) {
        while (node) {
            if (current().kind == Tok::dot) {
                ++at_;
                const Token& name = current();
                // Reserved words pass, since they are `ident` tokens and the flag is not looked at
                // here.
                if (name.kind != Tok::ident)
                    return fail_at(name.position,
                                   fmt::format("expected a field name but found {}", describe_token(name)));
                ++at_;
                if (current().kind == Tok::lparen) {
                    ++at_;
                    auto args = arguments(Tok::rparen);
                    if (!args) return nullptr;
                    node = receiver_call(std::move(node), name, std::move(*args));
                } else {
                    std::vector<NodePtr> children;
                    children.push_back(std::move(node));
                    node = make(NodeKind::select, name.position, std::move(children));
                    if (node) {
                        node->name = name.text;
                        node->names_type = name.text == "Timestamp" || name.text == "Duration";
                    }
                }
            } else if (current().kind == Tok::lbracket) {
                const std::size_t position = current().position;
                ++at_;
                // A full expression, so the index may itself hold conditionals or further
                // brackets, counted as recursion.
                auto index = expression();
                if (!index || !expect(Tok::rbracket, "']'")) return nullptr;
                std::vector<NodePtr> children;
                children.reserve(2);
                children.push_back(std::move(node));
                children.push_back(std::move(index));
                node = make(NodeKind::index, position, std::move(children));
            } else {
                break;
            }
        }
        return node;
    }

    // Arguments up to the closing token; a trailing comma is allowed.
    std::optional<std::vector<NodePtr>> arguments(Tok close) {
        std::vector<NodePtr> args;
        args.reserve(3);
        // Testing for the closing token before each argument allows both an empty list and a
        // trailing comma. Without a comma the loop ends, and the closing token is then required,
        // so f(a b) fails at b.
        while (current().kind != close) {
            auto arg = expression();
            if (!arg) return std::nullopt;
            args.push_back(std::move(arg));
            if (!accept(Tok::comma)) break;
        }
        if (!expect(close, close == Tok::rparen ? "')'" : "']'")) return std::nullopt;
        return args;
    }

    // Decides between a comprehension and an ordinary method call by the name and the number of
    // arguments. x.map(v, f) and x.map(v, p, f) are comprehensions; x.map(f) has one argument and
    // becomes a call.
    NodePtr receiver_call(NodePtr target, const Token& name, std::vector<NodePtr> args) {
        const std::string_view fn = name.text;
        std::optional<Macro> macro;
        if (args.size() == 2) {
            if (fn == "all") macro = Macro::all;
            else if (fn == "exists") macro = Macro::exists;
            else if (fn == "exists_one") macro = Macro::exists_one;
            else if (fn == "map") macro = Macro::map;
            else if (fn == "filter") macro = Macro::filter;
        } else if (args.size() == 3 && fn == "map") {
            macro = Macro::map_filter;
        }
        if (macro) {
            const Node& variable = *args[0];
            // Parentheses leave no trace in the tree, so (v) is accepted as well, while v.w and .v
            // are not.
            if (variable.kind != NodeKind::identifier || variable.absolute)
                return fail_at(variable.position,
                               fmt::format("the first argument of {}() must be a simple identifier", fn));
            std::vector<NodePtr> children;
            children.reserve(args.size());
            // Child 0 is the range, and the remaining children are the parts evaluated with the
            // variable in scope. bind_variables relies on this layout. The first argument does not
            // become a child: just its name is kept.
            children.push_back(std::move(target));
            for (std::size_t i = 1; i < args.size(); ++i) children.push_back(std::move(args[i]));
            auto node = make(NodeKind::comprehension, name.position, std::move(children));
            if (!node) return nullptr;
            node->macro = *macro;
            // `args` still owns the first argument, because the loop above starts at 1, so the
            // reference is good until the method returns.
            node->name = variable.name;
            return node;
        }
        std::vector<NodePtr> children;
        children.reserve(args.size() + 1);
        // The target goes first, ahead of the arguments. `receiver_call` below tells x.f(y) from
        // f(x, y), which would otherwise have the same children.
        children.push_back(std::move(target));
        for (auto& arg : args) children.push_back(std::move(arg));
        auto node = make(NodeKind::call, name.position, std::move(children));
        if (!node) return nullptr;
        node->name = std::string(fn);
        node->function = detail::find_function(fn);
        node->receiver_call = true;
        return node;
    }

    // Reads the smallest complete piece: a literal, a name or call, or something in brackets. The
    // literal cases step past the token and go on using the reference, which still points into the
    // token list.
    NodePtr primary() {
        const Token& token = current();
        const std::size_t position = token.position;
        switch (token.kind) {
            case Tok::dot: {
                ++at_;
                const Token& name = current();
                if (name.kind != Tok::ident)
                    return fail_at(name.position,
                                   fmt::format("expected an identifier after '.' but found {}", describe_token(name)));
                // A leading dot marks the identifier as absolute, and bind_variables then leaves
                // it alone. Inside x.map(v, .v) the second v is not the comprehension variable.
                return identifier_or_call(true);
            }
            case Tok::ident: return identifier_or_call(false);
            case Tok::lparen: {
                ++at_;
                auto inner = expression();
                if (!inner || !expect(Tok::rparen, "')'")) return nullptr;
                // The inner node itself is returned, without a node for the parentheses.
                return inner;
            }
            case Tok::lbracket: {
                ++at_;
                auto elements = arguments(Tok::rbracket);
                if (!elements) return nullptr;
                return make(NodeKind::list, position, std::move(*elements));
            }
            case Tok::lbrace: {
                ++at_;
                std::vector<NodePtr> children;
                // Keys and values alternate in one list of children, so {'a': 1, 'b': 2} has four
                // of them, with the keys at the even places. Keys may be any expression, and a
                // trailing comma is allowed.
                while (current().kind != Tok::rbrace) {
                    auto key = expression();
                    if (!key || !expect(Tok::colon, "':'")) return nullptr;
                    auto value = expression();
                    if (!value) return nullptr;
                    children.push_back(std::move(key));
                    children.push_back(std::move(value));
                    if (!accept(Tok::comma)) break;
                }
                if (!expect(Tok::rbrace, "'}'")) return nullptr;
                return make(NodeKind::map, position, std::move(children));
            }
            case Tok::int_lit:
                ++at_;
                // Without a minus directly before it, the largest int is the limit.
                // 9223372036854775808 fails here, and so does -(9223372036854775808), where the
                // parenthesis separates the two.
                if (token.int_overflow || token.magnitude > static_cast<std::uint64_t>(INT64_MAX))
                    return fail_at(position,
                                   fmt::format("integer literal {} is out of range", detail::excerpt(token.text)));
                return literal(position, Value::int64(static_cast<std::int64_t>(token.magnitude)));
            case Tok::uint_lit:
                ++at_;
                if (token.int_overflow)
                    return fail_at(position,
                                   fmt::format("integer literal {} is out of range", detail::excerpt(token.text)));
                return literal(position, Value::uint64(token.magnitude));
            case Tok::double_lit: ++at_; return literal(position, Value::double_(token.real));
            case Tok::string_lit: ++at_; return literal(position, Value::string(token.literal));
            case Tok::bytes_lit: ++at_; return literal(position, Value::bytes(token.literal));
            case Tok::kw_true: ++at_; return literal(position, Value::boolean(true));
            case Tok::kw_false: ++at_; return literal(position, Value::boolean(false));
            case Tok::kw_null: ++at_; return literal(position, Value::null());
            default: return fail_at(position, fmt::format("unexpected {}", describe_token(token)));
        }
    }

    // Expects the current token to be the name, with a leading dot already consumed.
    NodePtr identifier_or_call(bool absolute) {
        const Token& name = current();
        if (name.reserved) return fail_at(name.position, fmt::format("reserved word '{}' cannot be used", name.text));
        ++at_;
        // Tested before the plain identifier is made, so that T{...} gets this message and not a
        // general one about an unexpected brace.
        if (current().kind == Tok::lbrace) return fail_at(current().position, "message construction is not supported");
        if (current().kind != Tok::lparen) {
            auto node = make(NodeKind::identifier, name.position, {});
            if (!node) return nullptr;
            node->name = name.text;
            node->absolute = absolute;
            node->names_data = name.text == "data";
            // The node carries the type value along with the name, so it can still stand for a
            // variable called `type` or `list`.
            if (std::ranges::find(type_identifiers, name.text) != type_identifiers.end())
                node->value = Value::type(std::string(name.text));
            return node;
        }
        ++at_;
        auto args = arguments(Tok::rparen);
        if (!args) return nullptr;
        // Any other number of arguments, or a leading dot, makes this an ordinary call by that
        // name.
        if (name.text == "has" && !absolute && args->size() == 1) {
            Node& argument = *(*args)[0];
            if (argument.kind != NodeKind::select)
                return fail_at(argument.position, "the argument of has() must be a field selection such as a.b");
            // The selection is turned into the test in place: the operand and the field name stay
            // where they are, and no level is added. A has() node is no selection any more, so
            // has(has(a.b)) is refused.
            argument.kind = NodeKind::has;
            return std::move((*args)[0]);
        }
        auto node = make(NodeKind::call, name.position, std::move(*args));
        if (!node) return nullptr;
        node->name = name.text;
        node->function = detail::find_function(name.text);
        return node;
    }
};

// The comprehension variables around a node, innermost first: a chain of
// frames on the stack, as the walk below recurses.
struct VariableScope {
    // Points at the name inside the comprehension's node, which outlives the frame.
    const std::string* name;
    const VariableScope* outer;
    int slot;
};

// Binds each identifier that names a comprehension variable to its slot, the
// nesting of that comprehension among those around it, so that evaluation
// compares no names. A comprehension's range is outside its variable's scope.
void bind_variables(Node& node, const VariableScope* scope) {
    if (node.kind == NodeKind::identifier) {
        // An absolute name skips the search even when a variable of the same name is in scope.
        if (node.absolute) return;
        // Searched from the inside out, so an inner variable hides an outer one of the same name.
        // A name that is not found keeps its node unchanged.
        for (; scope != nullptr; scope = scope->outer)
            if (*scope->name == node.name) {
                node.variable = scope->slot;
                return;
            }
        return;
    }
    if (node.kind == NodeKind::comprehension) {
        // Walked with the outer scope: in x.map(x, x + 1) the first x is not the variable, while
        // the last one is.
        bind_variables(*node.children[0], scope);
        // In a.map(x, b.map(y, x + y)) the variable x gets slot 0 and y gets slot 1. Two
        // comprehensions side by side both use slot 0, as neither encloses the other. The frame
        // lives on the stack, so nothing may keep a pointer to it after this call.
        const VariableScope inner{&node.name, scope, scope == nullptr ? 0 : scope->slot + 1};
        for (std::size_t i = 1; i < node.children.size(); ++i) bind_variables(*node.children[i], &inner);
        return;
    }
    for (const auto& child : node.children) bind_variables(*child, scope);
}

// Both numbers start at 1. The column counts characters and not bytes: a continuation byte of
// UTF-8 has 10 as its top two bits and is passed over, so the byte offset 2 just after é is column
// 2. The walk is linear in the offset, and it runs just when an error is reported.
std::string line_and_column(std::string_view source, std::size_t position) {
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < position && i < source.size(); ++i) {
        if (source[i] == '\n') {
            ++line;
            column = 1;
        } else if ((static_cast<unsigned char>(source[i]) & 0xc0) != 0x80) {
            ++column;
        }
    }
    return fmt::format("{}:{}", line, column);
}

}  // namespace

// Runs the stages in order: checks on the text, lexer, parser, then the binding of variables.
// Tokens refer to the caller's text while this runs, but the result has its own copy of the
// source, and the nodes hold their names as strings, so the caller's buffer may go away
// afterwards.
std::expected<Expression, CelError> Expression::parse(std::string_view source, const Limits& limits) {
    // Comes first, so that the length bounds the work of every later stage.
    if (source.size() > limits.max_expression_bytes)
        return std::unexpected(CelError{CelErrorKind::limit_exceeded,
                                        fmt::format("expression is longer than {} bytes", limits.max_expression_bytes),
                                        {}});
    // Checked on the whole text, so the lexer may copy multi-byte characters byte by byte.
    if (!is_valid_utf8(source))
        return std::unexpected(CelError{CelErrorKind::syntax, "expression is not valid UTF-8", {}});
    auto tokens = Lexer(source).run();
    if (!tokens)
        return std::unexpected(
            CelError{CelErrorKind::syntax,
                     fmt::format("syntax error at {}: {}", line_and_column(source, tokens.error().position),
                                 tokens.error().message),
                     {}});
    Parser parser(std::move(*tokens), limits);
    auto root = parser.run();
    if (!root) {
        CelError error = std::move(root.error());
        // Syntax errors alone get a position in front. The message of an exceeded limit is passed
        // on as it is.
        if (error.kind == CelErrorKind::syntax)
            error.message =
                fmt::format("syntax error at {}: {}", line_and_column(source, parser.fault_position()), error.message);
        return std::unexpected(std::move(error));
    }
    // Needs the complete tree, because a comprehension's variable is known only after its body has
    // been parsed. It also has to come before the next line, where the nodes become const and
    // shared.
    bind_variables(**root, nullptr);
    return Expression(std::make_shared<const std::string>(source), std::shared_ptr<const Node>(std::move(*root)));
}

}  // namespace installer_commons::platform::cel
