#include "commons/platform/templating/parser.h"

#include "commons/platform/templating/failure.h"
#include "commons/platform/templating/filters.h"

#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <limits>

namespace installer_commons::platform::templating::detail {
namespace {

bool is_keyword(std::string_view name) {
    static constexpr std::string_view keywords[] = {"and", "or", "not", "in", "is", "if", "else", "elif", "for"};
    return std::find(std::begin(keywords), std::end(keywords), name) != std::end(keywords);
}

std::string describe_token(const Token& token) {
    switch (token.kind) {
        case TokenKind::data: return "text";
        case TokenKind::variable_begin: return "the start of a print tag";
        case TokenKind::variable_end: return "the end of the print tag";
        case TokenKind::block_begin: return "the start of a block tag";
        case TokenKind::block_end: return "the end of the block tag";
        case TokenKind::name:
        case TokenKind::integer:
        case TokenKind::floating:
        case TokenKind::op: return fmt::format("'{}'", token.text);
        case TokenKind::string: return "a string";
        case TokenKind::end_of_input: return "the end of the template";
    }
    return "a token";
}

class Parser {
public:
    Parser(const std::vector<Token>& tokens, const std::string& name, std::size_t limit)
        : tokens_(tokens), name_(name), limit_(limit) {}

    std::vector<Node> parse_template() {
        std::string found;
        return parse_body({}, found, nullptr, 0);
    }

private:
    // Counts one level of recursion for as long as it lives.
    class DepthGuard {
    public:
        DepthGuard(Parser& parser, std::size_t& counter, const char* what) : counter_(counter) {
            if (++counter_ > parser.limit_) {
                raise(TemplateErrorKind::nesting_limit,
                      fmt::format("{} nest deeper than the limit of {}", what, parser.limit_), parser.name_,
                      parser.peek().line);
            }
        }
        ~DepthGuard() { --counter_; }
        DepthGuard(const DepthGuard&) = delete;
        DepthGuard& operator=(const DepthGuard&) = delete;

    private:
        std::size_t& counter_;
    };

    const Token& peek(std::size_t ahead = 0) const {
        std::size_t at = std::min(pos_ + ahead, tokens_.size() - 1);
        return tokens_[at];
    }
    const Token& next() {
        const Token& token = tokens_[pos_];
        if (pos_ + 1 < tokens_.size()) ++pos_;
        return token;
    }
    bool at_op(std::string_view op, std::size_t ahead = 0) const {
        const Token& token = peek(ahead);
        return token.kind == TokenKind::op && token.text == op;
    }
    bool at_name(std::string_view name, std::size_t ahead = 0) const {
        const Token& token = peek(ahead);
        return token.kind == TokenKind::name && token.text == name;
    }
    [[noreturn]] void unexpected(const Token& token, std::string_view expected) const {
        raise(TemplateErrorKind::syntax, fmt::format("expected {}, found {}", expected, describe_token(token)), name_,
              token.line);
    }
    void expect_op(std::string_view op) {
        if (!at_op(op)) unexpected(peek(), fmt::format("'{}'", op));
        next();
    }
    void expect_kind(TokenKind kind, std::string_view expected) {
        if (peek().kind != kind) unexpected(peek(), expected);
        next();
    }
    std::string expect_name(std::string_view expected) {
        if (peek().kind != TokenKind::name) unexpected(peek(), expected);
        return next().text;
    }

    ExprPtr make(ExprKind kind, std::size_t line) {
        auto expr = std::make_unique<Expr>();
        expr->kind = kind;
        expr->line = line;
        return expr;
    }
    // Adds a child and keeps the subtree's height within the limit: chains
    // such as 1+1+1+... or x|f|f|f... are built by loops, not recursion, so
    // the parser's own depth guard does not see them.
    void adopt(Expr& parent, ExprPtr child) {
        parent.depth = std::max(parent.depth, child->depth + 1);
        if (parent.depth > limit_) {
            raise(TemplateErrorKind::nesting_limit, fmt::format("expressions nest deeper than the limit of {}", limit_),
                  name_, parent.line);
        }
        parent.operands.push_back(std::move(child));
    }

    // ---- statements ----

    std::vector<Node> parse_body(std::initializer_list<std::string_view> ends, std::string& found,
                                 const char* opened_by, std::size_t opened_line) {
        std::vector<Node> body;
        for (;;) {
            const Token& token = peek();
            switch (token.kind) {
                case TokenKind::data: {
                    Node node{NodeKind::text, token.line};
                    node.text = token.text;
                    body.push_back(std::move(node));
                    next();
                    break;
                }
                case TokenKind::variable_begin: {
                    next();
                    Node node{NodeKind::output, token.line};
                    node.expression = parse_expression();
                    expect_kind(TokenKind::variable_end, "the end of the print tag");
                    body.push_back(std::move(node));
                    break;
                }
                case TokenKind::block_begin: {
                    next();
                    std::size_t line = peek().line;
                    std::string block = expect_name("a block name");
                    if (std::find(ends.begin(), ends.end(), block) != ends.end()) {
                        found = block;
                        return body;
                    }
                    if (block == "if") {
                        body.push_back(parse_if(line));
                    } else if (block == "for") {
                        body.push_back(parse_for(line));
                    } else if (block == "elif" || block == "else" || block == "endif" || block == "endfor") {
                        if (opened_by == nullptr) {
                            raise(TemplateErrorKind::syntax, fmt::format("unexpected '{}' outside any block", block),
                                  name_, line);
                        }
                        raise(TemplateErrorKind::syntax,
                              fmt::format("unexpected '{}' inside the '{}' block opened on line {}", block, opened_by,
                                          opened_line),
                              name_, line);
                    } else {
                        raise(TemplateErrorKind::syntax, fmt::format("unknown block '{}'", block), name_, line);
                    }
                    break;
                }
                case TokenKind::end_of_input:
                    if (opened_by == nullptr) return body;
                    raise(TemplateErrorKind::syntax,
                          fmt::format(
                              "unexpected end of template, the '{}' block opened on line {} is not closed with '{}'",
                              opened_by, opened_line, *(ends.end() - 1)),
                          name_, token.line);
                default: unexpected(token, "text or a tag");
            }
        }
    }

    Node parse_if(std::size_t line) {
        DepthGuard guard(*this, block_depth_, "blocks");
        Node node{NodeKind::if_block, line};
        std::string found;
        Branch branch;
        branch.condition = parse_expression();
        expect_kind(TokenKind::block_end, "the end of the block tag");
        branch.body = parse_body({"elif", "else", "endif"}, found, "if", line);
        node.branches.push_back(std::move(branch));
        while (found == "elif") {
            Branch elif;
            elif.condition = parse_expression();
            expect_kind(TokenKind::block_end, "the end of the block tag");
            elif.body = parse_body({"elif", "else", "endif"}, found, "if", line);
            node.branches.push_back(std::move(elif));
        }
        if (found == "else") {
            expect_kind(TokenKind::block_end, "the end of the block tag");
            node.else_body = parse_body({"endif"}, found, "if", line);
        }
        expect_kind(TokenKind::block_end, "the end of the block tag");
        return node;
    }

    Node parse_for(std::size_t line) {
        DepthGuard guard(*this, block_depth_, "blocks");
        Node node{NodeKind::for_block, line};
        const Token& target = peek();
        node.target = expect_name("a loop variable name");
        if (is_keyword(node.target) || node.target == "loop") {
            raise(TemplateErrorKind::syntax, fmt::format("'{}' cannot be a loop variable", node.target), name_,
                  target.line);
        }
        if (!at_name("in")) unexpected(peek(), "'in'");
        next();
        // No inline if here: "for x in a if b" is a loop filter in other
        // dialects, which this language does not have.
        node.expression = parse_binary(level_or);
        expect_kind(TokenKind::block_end, "the end of the block tag");
        std::string found;
        Branch body;
        body.body = parse_body({"else", "endfor"}, found, "for", line);
        node.branches.push_back(std::move(body));
        if (found == "else") {
            expect_kind(TokenKind::block_end, "the end of the block tag");
            node.else_body = parse_body({"endfor"}, found, "for", line);
        }
        expect_kind(TokenKind::block_end, "the end of the block tag");
        return node;
    }

    // ---- expressions, loosest binding first ----

    ExprPtr parse_expression() {
        DepthGuard guard(*this, expression_depth_, "expressions");
        ExprPtr value = parse_binary(level_or);
        if (!at_name("if")) return value;
        std::size_t line = next().line;
        auto expr = make(ExprKind::conditional, line);
        adopt(*expr, std::move(value));
        adopt(*expr, parse_binary(level_or));
        if (at_name("else")) {
            next();
            adopt(*expr, parse_expression());
        }
        return expr;
    }

    // Binary operators by precedence climbing: one frame per operator level
    // actually in use rather than one per level of the grammar, which keeps
    // the stack small when parentheses nest hundreds deep. Loosest first:
    // or, and, not (prefix), comparisons, + -, ~, * / // %.
    enum Level { level_or = 1, level_and, level_not, level_compare, level_sum, level_concat, level_product };

    // The binary operator at the current token and its level, or 0.
    int operator_level(std::string& op) const {
        const Token& token = peek();
        if (token.kind == TokenKind::name) {
            op = token.text;
            if (op == "or") return level_or;
            if (op == "and") return level_and;
            if (op == "in") return level_compare;
            if (op == "not" && at_name("in", 1)) {
                op = "not in";
                return level_compare;
            }
            return 0;
        }
        if (token.kind != TokenKind::op) return 0;
        op = token.text;
        if (op == "==" || op == "!=" || op == "<" || op == "<=" || op == ">" || op == ">=") return level_compare;
        if (op == "+" || op == "-") return level_sum;
        if (op == "~") return level_concat;
        if (op == "*" || op == "/" || op == "//" || op == "%") return level_product;
        return 0;
    }

    ExprPtr parse_binary(int min_level) {
        ExprPtr left;
        if (at_name("not") && !at_name("in", 1) && min_level <= level_not) {
            DepthGuard guard(*this, expression_depth_, "expressions");
            left = make(ExprKind::logical_not, next().line);
            adopt(*left, parse_binary(level_not));
        } else {
            left = parse_unary(true);
        }
        for (;;) {
            std::string op;
            int level = operator_level(op);
            if (level == 0 || level < min_level) return left;
            std::size_t line = peek().line;
            if (level == level_compare) {
                // a < b < c is one node: each operand is evaluated once and
                // the chain stops at the first false link.
                auto expr = make(ExprKind::compare, line);
                adopt(*expr, std::move(left));
                while (operator_level(op) == level_compare) {
                    next();
                    if (op == "not in") next();
                    expr->operators.push_back(op);
                    adopt(*expr, parse_binary(level_compare + 1));
                }
                left = std::move(expr);
            } else if (level == level_concat) {
                // ~ is one flat node however long the chain.
                auto expr = make(ExprKind::concat, line);
                adopt(*expr, std::move(left));
                while (at_op("~")) {
                    next();
                    adopt(*expr, parse_binary(level_concat + 1));
                }
                left = std::move(expr);
            } else {
                next();
                ExprKind kind = level == level_or    ? ExprKind::logical_or
                                : level == level_and ? ExprKind::logical_and
                                                     : ExprKind::binary;
                auto expr = make(kind, line);
                if (kind == ExprKind::binary) expr->name = op;
                adopt(*expr, std::move(left));
                adopt(*expr, parse_binary(level + 1));
                left = std::move(expr);
            }
        }
    }

    // A sign applies to the operand before its filters and tests, so that
    // -x|abs reads as (-x)|abs.
    ExprPtr parse_unary(bool with_filters) {
        ExprPtr expr;
        if (at_op("-") || at_op("+")) {
            DepthGuard guard(*this, expression_depth_, "expressions");
            const Token& token = next();
            expr = make(token.text == "-" ? ExprKind::negate : ExprKind::unary_plus, token.line);
            adopt(*expr, parse_unary(false));
        } else {
            expr = parse_postfix(parse_primary());
        }
        return with_filters ? parse_filters(std::move(expr)) : std::move(expr);
    }

    ExprPtr parse_primary() {
        const Token& token = peek();
        switch (token.kind) {
            case TokenKind::name: {
                next();
                if (token.text == "true" || token.text == "True") return literal(Json(true), token.line);
                if (token.text == "false" || token.text == "False") return literal(Json(false), token.line);
                if (token.text == "none" || token.text == "None") return literal(Json(nullptr), token.line);
                if (is_keyword(token.text)) unexpected(token, "an expression");
                auto expr = make(ExprKind::name, token.line);
                expr->name = token.text;
                return expr;
            }
            case TokenKind::string: {
                std::string text;
                while (peek().kind == TokenKind::string) text += next().text;
                return literal(Json(std::move(text)), token.line);
            }
            case TokenKind::integer: {
                next();
                return literal(integer_value(token), token.line);
            }
            case TokenKind::floating: {
                next();
                return literal(Json(float_value(token)), token.line);
            }
            case TokenKind::op:
                if (token.text == "(") {
                    next();
                    ExprPtr inner = parse_expression();
                    expect_op(")");
                    return inner;
                }
                if (token.text == "[") return parse_list();
                if (token.text == "{") return parse_dict();
                unexpected(token, "an expression");
            default: unexpected(token, "an expression");
        }
    }

    ExprPtr literal(Json value, std::size_t line) {
        auto expr = make(ExprKind::literal, line);
        expr->literal = std::move(value);
        return expr;
    }

    ExprPtr parse_list() {
        auto expr = make(ExprKind::list, next().line);
        while (!at_op("]")) {
            adopt(*expr, parse_expression());
            if (!at_op(",")) break;
            next();
        }
        expect_op("]");
        return expr;
    }

    ExprPtr parse_dict() {
        auto expr = make(ExprKind::dict, next().line);
        while (!at_op("}")) {
            adopt(*expr, parse_expression());
            expect_op(":");
            adopt(*expr, parse_expression());
            if (!at_op(",")) break;
            next();
        }
        expect_op("}");
        return expr;
    }

    // An integer literal's value: underscores dropped, the base from its
    // prefix; up to the largest unsigned 64-bit value, the widest integer a
    // value can hold.
    Json integer_value(const Token& token) const {
        std::string digits;
        for (char c : token.text)
            if (c != '_') digits += c;
        int base = 10;
        std::string_view text = digits;
        if (text.size() > 2 && text[0] == '0') {
            const char prefix = static_cast<char>(text[1] | 0x20);
            base = prefix == 'b' ? 2 : prefix == 'o' ? 8 : prefix == 'x' ? 16 : 10;
            if (base != 10) text.remove_prefix(2);
        }
        std::uint64_t number = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number, base);
        if (error != std::errc() || end != text.data() + text.size()) {
            raise(TemplateErrorKind::syntax, fmt::format("integer literal {} is too large", token.text), name_,
                  token.line);
        }
        if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return Json(static_cast<std::int64_t>(number));
        return Json(number);
    }

    // A float literal's value; past the largest double it is infinity and
    // below the smallest zero, as Python reads it.
    double float_value(const Token& token) const {
        std::string text;
        for (char c : token.text)
            if (c != '_') text += c;
        double number = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
        if (error == std::errc::result_out_of_range) {
            const std::size_t exponent = text.find_first_of("eE");
            const bool tiny = exponent != std::string::npos && exponent + 1 < text.size() && text[exponent + 1] == '-';
            return tiny ? 0.0 : std::numeric_limits<double>::infinity();
        }
        if (error != std::errc() || end != text.data() + text.size()) {
            raise(TemplateErrorKind::syntax, fmt::format("invalid float literal {}", token.text), name_, token.line);
        }
        return number;
    }

    ExprPtr parse_postfix(ExprPtr expr) {
        for (;;) {
            if (at_op(".")) {
                std::size_t line = next().line;
                const Token& token = peek();
                if (token.kind == TokenKind::integer) {
                    // x.0 is the first element, as x[0] is.
                    auto item = make(ExprKind::item, line);
                    adopt(*item, std::move(expr));
                    adopt(*item, parse_primary());
                    expr = std::move(item);
                    continue;
                }
                auto attribute = make(ExprKind::attribute, line);
                attribute->name = expect_name("an attribute name");
                adopt(*attribute, std::move(expr));
                expr = std::move(attribute);
            } else if (at_op("[")) {
                std::size_t line = next().line;
                auto item = make(ExprKind::item, line);
                adopt(*item, std::move(expr));
                adopt(*item, parse_expression());
                expect_op("]");
                expr = std::move(item);
            } else if (at_op("(")) {
                auto call = make(ExprKind::call, peek().line);
                adopt(*call, std::move(expr));
                parse_arguments(*call);
                expr = std::move(call);
            } else {
                return expr;
            }
        }
    }

    // "(" [argument {"," argument}] [","] ")", an argument being an
    // expression or name=expression; positional arguments come first.
    void parse_arguments(Expr& owner) {
        expect_op("(");
        bool keyword_seen = false;
        while (!at_op(")")) {
            std::string keyword;
            if (peek().kind == TokenKind::name && at_op("=", 1)) {
                keyword = next().text;
                next();
                keyword_seen = true;
            } else if (keyword_seen) {
                raise(TemplateErrorKind::syntax, "a positional argument follows a keyword argument", name_,
                      peek().line);
            }
            owner.argument_names.push_back(std::move(keyword));
            adopt(owner, parse_expression());
            if (!at_op(",")) break;
            next();
        }
        expect_op(")");
    }

    ExprPtr parse_filters(ExprPtr expr) {
        for (;;) {
            if (at_op("|")) {
                std::size_t line = next().line;
                const Token& name_token = peek();
                auto filter = make(ExprKind::filter, line);
                filter->name = expect_name("a filter name");
                filter->filter = find_filter(filter->name);
                if (filter->filter == nullptr) {
                    raise(TemplateErrorKind::unknown_filter, fmt::format("no filter named '{}'", filter->name), name_,
                          name_token.line);
                }
                adopt(*filter, std::move(expr));
                if (at_op("(")) parse_arguments(*filter);
                expr = std::move(filter);
            } else if (at_name("is")) {
                std::size_t line = next().line;
                auto test = make(ExprKind::test, line);
                if (at_name("not")) {
                    next();
                    test->negated = true;
                }
                const Token& name_token = peek();
                test->name = expect_name("a test name");
                test->test = find_test(test->name);
                if (test->test == nullptr) {
                    raise(TemplateErrorKind::unknown_test, fmt::format("no test named '{}'", test->name), name_,
                          name_token.line);
                }
                adopt(*test, std::move(expr));
                expr = std::move(test);
            } else {
                return expr;
            }
        }
    }

    const std::vector<Token>& tokens_;
    const std::string& name_;
    std::size_t limit_;
    std::size_t pos_ = 0;
    std::size_t block_depth_ = 0;
    std::size_t expression_depth_ = 0;
};

}  // namespace

std::vector<Node> parse(const std::vector<Token>& tokens, const std::string& name, std::size_t nesting_limit) {
    return Parser(tokens, name, nesting_limit).parse_template();
}

std::string describe(const Expr& expr) {
    switch (expr.kind) {
        case ExprKind::name: return expr.name;
        case ExprKind::attribute: {
            std::string object = describe(*expr.operands[0]);
            return object.empty() ? object : object + "." + expr.name;
        }
        case ExprKind::item: {
            std::string object = describe(*expr.operands[0]);
            const Expr& key = *expr.operands[1];
            if (object.empty() || key.kind != ExprKind::literal) return {};
            if (key.literal.is_string())
                return fmt::format("{}['{}']", object, key.literal.get_ref<const std::string&>());
            return fmt::format("{}[{}]", object, printed(key.literal));
        }
        default: return {};
    }
}

std::string subject(const Expr& expr) {
    std::string text = describe(expr);
    return text.empty() ? "the value" : "'" + text + "'";
}

}  // namespace installer_commons::platform::templating::detail
