/*
 * Builds the node tree of one template from its token list by recursive descent. Statements are
 * read by a loop that stops at the tags it was given as ends, and expressions by precedence
 * climbing, with filters and tests resolved to their functions as they are read. The whole parse
 * shares one position in the token list, which moves forward and never back, so a choice is made
 * by looking ahead and not by retrying. Nesting is bounded in two ways: guards count recursion,
 * and nodes carry the height of the subtree below them for chains built in loops. An error is
 * raised with the template's name and a line, and no partial tree is returned. Two helpers at the
 * end turn an expression back into a short path for messages.
 */
#include "commons/platform/templating/parser.h"

#include "commons/platform/templating/failure.h"
#include "commons/platform/templating/filters.h"
#include "commons/platform/templating/stack_floor.h"

#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <limits>
#include <set>

namespace installer_commons::platform::templating::detail {
namespace {

// Asked by parse_primary after it has handled the constants, so that a stray word such as else or
// in is reported as a syntax error and not read as a variable of that name.
bool is_keyword(std::string_view name) {
    static constexpr std::string_view keywords[] = {"and", "or", "not", "in", "is", "if", "else", "elif", "for"};
    return std::find(std::begin(keywords), std::end(keywords), name) != std::end(keywords);
}

// The tags that close or continue a block; anywhere else they are errors.
bool is_block_end(std::string_view name) {
    // parse_body looks for its own end names before it asks here, so this list only picks the
    // message: a name found here is "unexpected", while one missing here goes to parse_statement,
    // which may call it an "unknown block".
    static constexpr std::string_view ends[] = {"elif",    "else",     "endif",     "endfor",
                                                "endset",  "endwith",  "endfilter", "endmacro",
                                                "endcall", "endblock", "endraw",    "endautoescape"};
    return std::find(std::begin(ends), std::end(ends), name) != std::end(ends);
}

// Token text taken from the template goes through excerpt before it enters a message, while a
// string literal is named by its kind alone. The return after the switch serves a kind that has no
// case.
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
        case TokenKind::op: return fmt::format("'{}'", excerpt(token.text));
        case TokenKind::string: return "a string";
        case TokenKind::end_of_input: return "the end of the template";
    }
    return "a token";
}

// Whether the expressions of `nodes` (not those of macros defined inside)
// refer to `name`: a macro takes extra positional arguments only when it
// uses varargs, extra keywords only when it uses kwargs, a caller only when
// it uses caller.
bool uses_name(const Expr& expr, std::string_view name) {
    // Only a node of kind name counts, so x.caller is no use of caller: there the word is the name
    // of an attribute node. An operand can be null, as the omitted parts of a slice are, hence the
    // check before the recursion.
    if (expr.kind == ExprKind::name && expr.name == name) return true;
    return std::any_of(expr.operands.begin(), expr.operands.end(),
                       [&](const ExprPtr& operand) { return operand && uses_name(*operand, name); });
}

// Walks the places a node can keep expressions in: its own, those in details, branch conditions
// and bodies, and the else body. A call block's body is walked too, so a name used there also
// marks the macro around it. Assignment targets are not looked at, as storing to a name is not a
// use of it.
bool uses_name(const std::vector<Node>& nodes, std::string_view name) {
    const auto in_expr = [&](const ExprPtr& expr) { return expr && uses_name(*expr, name); };
    for (const Node& node : nodes) {
        // Skips the inner macro as a whole, its parameter defaults included. Without this, an
        // outer macro would accept extra arguments because of a name that its inner macro uses.
        if (node.kind == NodeKind::macro) continue;
        if (in_expr(node.expression)) return true;
        if (node.details) {
            const NodeDetails& details = *node.details;
            if (std::any_of(details.expressions.begin(), details.expressions.end(), in_expr) ||
                in_expr(details.loop_filter))
                return true;
            for (const Parameter& parameter : details.parameters)
                if (in_expr(parameter.default_value)) return true;
        }
        for (const Branch& branch : node.branches)
            if (in_expr(branch.condition) || uses_name(branch.body, name)) return true;
        if (uses_name(node.else_body, name)) return true;
    }
    return false;
}

// Parses one template, once: the position and the set of block names are not reset. It keeps
// references to the tokens and the name, so both must outlive it. The token list must not be
// empty, and its loops rely on an end_of_input token as the last one to stop.
class Parser {
public:
    Parser(const std::vector<Token>& tokens, const std::string& name, std::size_t limit)
        : tokens_(tokens), name_(name), limit_(limit) {}

    // With no end names and no opening block, parse_body treats a closing tag as an error and the
    // end of input as success.
    std::vector<Node> parse_template() {
        std::string found;
        return parse_body({}, found, nullptr, 0);
    }

private:
    // Counts one level of recursion for as long as it lives. The limit
    // bounds blocks and expressions each, but a thread with a small stack
    // (the separate renderer's) has room for fewer levels of the two
    // together than the limit allows: only the stack can say when that is
    // too deep.
    class DepthGuard {
    public:
        DepthGuard(Parser& parser, std::size_t& counter, const char* what) : counter_(counter) {
            // Counts first and compares after, so a limit of 3 admits three levels and raises on
            // the fourth. When the constructor raises, the destructor does not run and the counter
            // stays one too high, which has no effect because the exception also ends the Parser.
            if (++counter_ > parser.limit_) {
                raise(TemplateErrorKind::nesting_limit,
                      fmt::format("{} nest deeper than the limit of {}", what, parser.limit_), parser.name_,
                      parser.peek().line);
            }
            // Tested at each guarded level, whichever counter it uses, because blocks and
            // expressions draw on the same stack while their counters are separate.
            if (below(parser.stack_floor_)) {
                raise(TemplateErrorKind::nesting_limit,
                      "blocks and expressions nest deeper than the stack of the thread compiling the template allows",
                      parser.name_, parser.peek().line);
            }
        }
        ~DepthGuard() { --counter_; }
        DepthGuard(const DepthGuard&) = delete;
        DepthGuard& operator=(const DepthGuard&) = delete;

    private:
        std::size_t& counter_;
    };

    const Token& peek(std::size_t ahead = 0) const {
        // Looking past the end gives the last token again: with five tokens and pos_ at 4, peek(1)
        // is still token 4. On an empty list size() - 1 would wrap round to a huge index.
        std::size_t at = std::min(pos_ + ahead, tokens_.size() - 1);
        return tokens_[at];
    }
    const Token& next() {
        // The reference points into the token list and not at the position, so callers go on using
        // it after moving ahead. On the last token the position stays put, and repeated calls
        // return that token again.
        const Token& token = tokens_[pos_];
        if (pos_ + 1 < tokens_.size()) ++pos_;
        return token;
    }
    // Operators and keywords are a few bytes: compared in place, as the
    // parser asks about every token several times.
    static bool same_text(const std::string& text, std::string_view wanted) {
        if (text.size() != wanted.size()) return false;
        for (std::size_t i = 0; i < wanted.size(); ++i)
            if (text[i] != wanted[i]) return false;
        return true;
    }
    // Compares the kind as well as the text, so a string literal holding "(" is not taken for an
    // operator. at_name does the same for strings that spell a keyword.
    bool at_op(std::string_view op, std::size_t ahead = 0) const {
        const Token& token = peek(ahead);
        return token.kind == TokenKind::op && same_text(token.text, op);
    }
    bool at_name(std::string_view name, std::size_t ahead = 0) const {
        const Token& token = peek(ahead);
        return token.kind == TokenKind::name && same_text(token.text, name);
    }
    [[noreturn]] void unexpected(const Token& token, std::string_view expected) const {
        raise(TemplateErrorKind::syntax, fmt::format("expected {}, found {}", expected, describe_token(token)), name_,
              token.line);
    }
    [[noreturn]] void fail(std::string detail, std::size_t line) const {
        raise(TemplateErrorKind::syntax, std::move(detail), name_, line);
    }
    void expect_op(std::string_view op) {
        if (!at_op(op)) unexpected(peek(), fmt::format("'{}'", op));
        next();
    }
    void expect_kind(TokenKind kind, std::string_view expected) {
        if (peek().kind != kind) unexpected(peek(), expected);
        next();
    }
    void expect_block_end() { expect_kind(TokenKind::block_end, "the end of the block tag"); }
    // Checks the kind and not the word, so keywords pass: x.in is an attribute called in, and "is
    // in" finds a test of that name. Callers that must refuse some words do so themselves.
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
        // The height is taken at the moment of adoption, so a child must be complete before it is
        // handed over: operands added to it later would not raise its parent's depth. In a + b + c
        // the outer node adopts the inner sum and so ends one level above it.
        if (child) {
            parent.depth = std::max(parent.depth, child->depth + 1);
            if (parent.depth > limit_) {
                raise(TemplateErrorKind::nesting_limit,
                      fmt::format("expressions nest deeper than the limit of {}", limit_), name_, parent.line);
            }
        }
        parent.operands.push_back(std::move(child));
    }

    // ---- statements ----

    // The rest of a block's opening tag, its body up to `end`, and the end
    // tag: the body becomes the node's one branch.
    void parse_block_body(Node& node, std::string_view end, const char* opened_by) {
        expect_block_end();
        std::string found;
        Branch body;
        // parse_body stops right after the end tag's name, and the closing of that tag is left to
        // the caller. parse_named_block needs this to accept the block's name after endblock. With
        // a single end name, what lands in found carries no news and is dropped.
        body.body = parse_body({end}, found, opened_by, node.line);
        node.branches.push_back(std::move(body));
    }

    // Reads nodes until a block tag named in ends, stores that name in found and returns with the
    // position just behind it, still inside the tag. opened_by and opened_line serve the messages,
    // and a null opened_by marks the top level of the template.
    std::vector<Node> parse_body(std::initializer_list<std::string_view> ends, std::string& found,
                                 const char* opened_by, std::size_t opened_line) {
        std::vector<Node> body;
        for (;;) {
            const Token& token = peek();
            switch (token.kind) {
                case TokenKind::data: {
                    Node node{NodeKind::text, token.line};
                    // A text node has no expression; its literal text travels in the name field,
                    // where the check on required blocks also reads it.
                    node.name = token.text;
                    body.push_back(std::move(node));
                    next();
                    break;
                }
                case TokenKind::variable_begin: {
                    next();
                    Node node{NodeKind::output, token.line};
                    node.expression = parse_tuple(true, {});
                    expect_kind(TokenKind::variable_end, "the end of the print tag");
                    body.push_back(std::move(node));
                    break;
                }
                case TokenKind::block_begin: {
                    next();
                    std::size_t line = peek().line;
                    std::string block = expect_name("a block name");
                    // Must come before the is_block_end check: else is an ordinary end while an if
                    // body is read, and an error in the body of a with block.
                    if (std::find(ends.begin(), ends.end(), block) != ends.end()) {
                        found = block;
                        return body;
                    }
                    if (is_block_end(block)) {
                        if (opened_by == nullptr) fail(fmt::format("unexpected '{}' outside any block", block), line);
                        fail(fmt::format("unexpected '{}' inside the '{}' block opened on line {}", block, opened_by,
                                         opened_line),
                             line);
                    }
                    // Takes the whole body and not one node to append, because a print statement
                    // can add several nodes or none.
                    parse_statement(block, line, body);
                    break;
                }
                case TokenKind::end_of_input:
                    if (opened_by == nullptr) return body;
                    // The last entry of ends is the name shown as missing, so each list must put
                    // the real closing tag last: {"elif", "else", "endif"} reports 'endif'. A
                    // caller that passes opened_by must therefore pass at least one end.
                    fail(fmt::format(
                             "unexpected end of template, the '{}' block opened on line {} is not closed with '{}'",
                             opened_by, opened_line, *(ends.end() - 1)),
                         token.line);
                default: unexpected(token, "text or a tag");
            }
        }
    }

    // Called with the position just after the block's name. The function chosen reads up to and
    // including the close of the statement's last tag, so that parse_body can go on with whatever
    // follows it.
    void parse_statement(const std::string& block, std::size_t line, std::vector<Node>& body) {
        if (block == "if") body.push_back(parse_if(line));
        else if (block == "for") body.push_back(parse_for(line));
        else if (block == "set") body.push_back(parse_set(line));
        else if (block == "with") body.push_back(parse_with(line));
        else if (block == "filter") body.push_back(parse_filter_block(line));
        else if (block == "macro") body.push_back(parse_macro(line));
        else if (block == "call") body.push_back(parse_call_block(line));
        else if (block == "block") body.push_back(parse_named_block(line));
        else if (block == "print") parse_print(line, body);
        else if (block == "extends" || block == "include" || block == "import" || block == "from")
            body.push_back(parse_loading(block, line));
        else if (block == "autoescape") body.push_back(parse_autoescape(line));
        else if (block == "raw") fail("a raw block's tag cannot end with '+'", line);
        else fail(fmt::format("unknown block '{}'", excerpt(block)), line);
    }

    Node parse_if(std::size_t line) {
        // One guard covers the whole chain, since each elif becomes another branch of the same
        // node: an if with fifty elif parts counts as one level of nesting.
        DepthGuard guard(*this, block_depth_, "blocks");
        Node node{NodeKind::if_block, line};
        std::string found;
        Branch branch;
        // Read without the inline conditional, so in "if a if b" the second if is left over and
        // the check for the end of the tag reports it.
        branch.condition = parse_tuple(false, {});
        expect_block_end();
        branch.body = parse_body({"elif", "else", "endif"}, found, "if", line);
        node.branches.push_back(std::move(branch));
        // Each parse_body call overwrites found, which is what moves this loop on to else or
        // endif. After else only endif is accepted, so an elif there fails as an unexpected tag.
        while (found == "elif") {
            Branch elif;
            elif.condition = parse_tuple(false, {});
            expect_block_end();
            elif.body = parse_body({"elif", "else", "endif"}, found, "if", line);
            node.branches.push_back(std::move(elif));
        }
        if (found == "else") {
            expect_block_end();
            node.else_body = parse_body({"endif"}, found, "if", line);
        }
        expect_block_end();
        return node;
    }

    Node parse_for(std::size_t line) {
        DepthGuard guard(*this, block_depth_, "blocks");
        Node node{NodeKind::for_block, line};
        // The word in is passed as an end so that a trailing comma works: in "for a, in pairs" the
        // target is a tuple of one name, and in is not read as a second one.
        node.targets.push_back(parse_assign_target(true, false, {"in"}, false));
        forbid_loop_target(node.targets.front());
        if (!at_name("in")) unexpected(peek(), "'in'");
        next();
        // The inline conditional is off here because an if after the iterable starts the loop
        // filter: "for x in 1, 2 if x" loops over the tuple (1, 2) with x as the filter. Naming
        // recursive as an end keeps it out of a tuple that has a trailing comma.
        node.expression = parse_tuple(false, {"recursive"});
        if (at_name("if")) {
            next();
            node.more().loop_filter = parse_expression(true);
        }
        if (at_name("recursive")) {
            next();
            node.more().recursive = true;
        }
        expect_block_end();
        std::string found;
        Branch body;
        // The branch holds the loop body and has no condition; an else part goes to else_body.
        // After else only endfor closes the loop.
        body.body = parse_body({"else", "endfor"}, found, "for", line);
        node.branches.push_back(std::move(body));
        if (found == "else") {
            expect_block_end();
            node.else_body = parse_body({"endfor"}, found, "for", line);
        }
        expect_block_end();
        return node;
    }

    void forbid_loop_target(const Target& target) {
        // A tuple target leaves its own name empty and is judged by its elements, so the recursion
        // also finds the name in "for (a, loop) in pairs".
        if (target.name == "loop" && target.attribute.empty()) fail("'loop' cannot be a loop variable", target.line);
        for (const Target& element : target.elements) forbid_loop_target(element);
    }

    // Reads both forms of set. The target comes first in either, and the "=" after it decides:
    // with it the statement ends in this tag, without it a body up to endset follows. This is the
    // one caller that allows a target such as ns.count.
    Node parse_set(std::size_t line) {
        Node node{NodeKind::set, line};
        node.targets.push_back(parse_assign_target(true, false, {}, true));
        if (at_op("=")) {
            next();
            // A bare tuple is allowed as the value, so "set a, b = 1, 2" has one tuple target and
            // one tuple expression.
            node.expression = parse_tuple(true, {});
            expect_block_end();
            return node;
        }
        // Taken only for the form with a body, as the one-line form opens no block.
        DepthGuard guard(*this, block_depth_, "blocks");
        node.kind = NodeKind::set_block;
        node.expression = parse_block_filters(false);
        parse_block_body(node, "endset", "set");
        expect_block_end();
        return node;
    }

    Node parse_with(std::size_t line) {
        DepthGuard guard(*this, block_depth_, "blocks");
        Node node{NodeKind::with_block, line};
        // Targets and expressions grow in step, so target i takes expression i. A value is a
        // single expression because the comma separates assignments: "with a = 1, b = 2" gives two
        // pairs, and a tuple value needs parentheses. An empty list is accepted.
        while (peek().kind != TokenKind::block_end) {
            if (!node.targets.empty()) expect_op(",");
            node.targets.push_back(parse_assign_target(true, false, {}, false));
            expect_op("=");
            node.more().expressions.push_back(parse_expression(true));
        }
        parse_block_body(node, "endwith", "with");
        expect_block_end();
        return node;
    }

    Node parse_filter_block(std::size_t line) {
        DepthGuard guard(*this, block_depth_, "blocks");
        Node node{NodeKind::filter_block, line};
        node.expression = parse_block_filters(true);
        parse_block_body(node, "endfilter", "filter");
        expect_block_end();
        return node;
    }

    // The filters of a filter block (the first without its "|") or of a set
    // block (none, or each with its "|"), applied to the rendered body.
    ExprPtr parse_block_filters(bool first_inline) {
        // Null means a set block without filters. If something other than "|" stands here, null is
        // returned as well, and the check for the end of the tag then reports that token.
        if (!first_inline && !at_op("|")) return nullptr;
        // A leaf that stands for the rendered body, placed where a filter chain has its input
        // value. "filter upper|trim" becomes trim applied to upper applied to this leaf.
        ExprPtr input = make(ExprKind::block_input, peek().line);
        return parse_filters(std::move(input), first_inline);
    }

    // Shared by macros and by call blocks that take parameters. Parameters are single names: a
    // tuple in parentheses is refused, and so are the constants that name_target rejects.
    void parse_signature(Node& node) {
        expect_op("(");
        bool defaults_seen = false;
        std::vector<Parameter>& parameters = node.more().parameters;
        while (!at_op(")")) {
            if (!parameters.empty()) expect_op(",");
            // The comma was just consumed, so a closing parenthesis here means a trailing comma,
            // as in (a, b,).
            if (at_op(")")) break;
            Parameter parameter;
            parameter.name = parse_assign_target(false, true, {}, false).name;
            if (at_op("=")) {
                next();
                parameter.default_value = parse_expression(true);
                defaults_seen = true;
            } else if (defaults_seen) {
                fail("a parameter without a default follows one with a default", peek().line);
            }
            parameters.push_back(std::move(parameter));
        }
        expect_op(")");
    }

    void note_names_used(Node& node) {
        // Needs the branch that parse_block_body adds, so it can run only after the body is
        // parsed. The search covers the body alone and not the parameter defaults.
        const std::vector<Node>& body = node.branches.front().body;
        node.more().uses_varargs = uses_name(body, "varargs");
        node.more().uses_kwargs = uses_name(body, "kwargs");
        node.more().uses_caller = uses_name(body, "caller");
    }

    Node parse_macro(std::size_t line) {
        DepthGuard guard(*this, block_depth_, "blocks");
        Node node{NodeKind::macro, line};
        node.name = parse_assign_target(false, true, {}, false).name;
        parse_signature(node);
        parse_block_body(node, "endmacro", "macro");
        expect_block_end();
        note_names_used(node);
        return node;
    }

    Node parse_call_block(std::size_t line) {
        DepthGuard guard(*this, block_depth_, "blocks");
        Node node{NodeKind::call_block, line};
        // Parentheses directly after the word call belong to the block's own parameters and not to
        // the call: "call(user) table(rows)" declares user and then calls table.
        if (at_op("(")) parse_signature(node);
        node.expression = parse_expression(true);
        // The outermost node has to be the call. "table(rows)|upper" has a filter on top and is
        // refused, because the body is to be handed to a call as its caller.
        if (node.expression->kind != ExprKind::call) fail("a call block needs a call, such as name(...)", line);
        parse_block_body(node, "endcall", "call");
        expect_block_end();
        note_names_used(node);
        return node;
    }

    Node parse_named_block(std::size_t line) {
        DepthGuard guard(*this, block_depth_, "blocks");
        Node node{NodeKind::named_block, line};
        // Makes sure details exist even when neither scoped nor required follows, as the check on
        // required below reads node.details directly.
        node.more();
        node.name = expect_name("a block name");
        // The set spans the whole template, nested blocks included, so a name can be used once
        // wherever it stands.
        if (!block_names_.insert(node.name).second)
            fail(fmt::format("block '{}' is defined twice", excerpt(node.name)), line);
        if (at_name("scoped")) {
            next();
            node.more().scoped = true;
        }
        if (at_name("required")) {
            next();
            node.more().required = true;
        }
        // Without this check, "block page-title" would fail with a message about the end of the
        // tag, since the name stops at the hyphen.
        if (at_op("-")) fail("block names cannot hold hyphens, use an underscore instead", peek().line);
        parse_block_body(node, "endblock", "block");
        if (node.details->required) {
            // Runs once the body is known. A child that is not text fails, and so does text with
            // one visible character. An empty text passes, since the search then finds nothing.
            for (const Node& child : node.branches.front().body) {
                const bool blank =
                    child.kind == NodeKind::text && child.name.find_first_not_of(" \t\n\r\f\v") == std::string::npos;
                if (!blank) fail("a required block can hold only comments and whitespace", line);
            }
        }
        // endblock may repeat the block's own name. A different name is not consumed, so the next
        // check reports it.
        if (at_name(node.name)) next();
        expect_block_end();
        return node;
    }

    // print a, b: an output of each.
    void parse_print(std::size_t line, std::vector<Node>& body) {
        // A comma is required before each expression but the first, so a trailing comma is an
        // error, while a bare print adds no node.
        for (bool first = true; peek().kind != TokenKind::block_end; first = false) {
            if (!first) expect_op(",");
            Node node{NodeKind::output, line};
            node.expression = parse_expression(true);
            body.push_back(std::move(node));
        }
        expect_block_end();
    }

    // extends, include, import and from: parsed as Jinja parses them, to
    // fail when rendered, as Jinja does without a template loader.
    Node parse_loading(const std::string& block, std::size_t line) {
        // Reads the statement so that its syntax is checked, then keeps only the first expression
        // and the message, which travels in the name field. Aliases and imported names are parsed
        // and dropped, since nothing is loaded.
        Node node{NodeKind::unsupported, line};
        node.name =
            fmt::format("'{}' loads another template, and this engine renders one template without a loader", block);
        node.expression = parse_expression(true);
        if (block == "include" && at_name("ignore") && at_name("missing", 1)) {
            next();
            next();
        }
        if (block == "import") {
            if (!at_name("as")) unexpected(peek(), "'as'");
            next();
            parse_assign_target(false, true, {}, false);
        }
        if (block == "from") {
            if (!at_name("import")) unexpected(peek(), "'import'");
            next();
            for (bool first = true; peek().kind != TokenKind::block_end; first = false) {
                if (!first) expect_op(",");
                if ((at_name("with") || at_name("without")) && at_name("context", 1)) break;
                parse_assign_target(false, true, {}, false);
                if (at_name("as")) {
                    next();
                    parse_assign_target(false, true, {}, false);
                }
            }
        }
        if ((at_name("with") || at_name("without")) && at_name("context", 1)) {
            next();
            next();
        }
        expect_block_end();
        return node;
    }

    // autoescape with a constant, which decides while compiling, as Jinja
    // decides for a constant, what the body escapes.
    Node parse_autoescape(std::size_t line) {
        DepthGuard guard(*this, block_depth_, "blocks");
        Node node{NodeKind::autoescape, line};
        ExprPtr setting = parse_expression(true);
        // Constants are not folded, so "not true" is refused: its node is logical_not and not a
        // literal. (true) passes, because parentheses around one expression leave no node of their
        // own.
        if (setting->kind != ExprKind::literal)
            fail("an autoescape block takes a constant, such as true or false", line);
        node.more().escapes = truthy(setting->literal);
        parse_block_body(node, "endautoescape", "autoescape");
        expect_block_end();
        return node;
    }

    // ---- assignment targets ----

    bool at_tuple_end(std::initializer_list<std::string_view> extra_ends) const {
        // Asked before an element is read, which is at the start and after each comma, so it both
        // detects an empty tuple and permits a trailing comma. extra_ends adds words that end the
        // tuple in one statement only, such as in for a loop's targets.
        const Token& token = peek();
        if (token.kind == TokenKind::variable_end || token.kind == TokenKind::block_end || at_op(")")) return true;
        return token.kind == TokenKind::name &&
               std::find(extra_ends.begin(), extra_ends.end(), token.text) != extra_ends.end();
    }

    Target name_target() {
        Target target;
        target.line = peek().line;
        target.name = expect_name("a name to assign to");
        // Both spellings are refused because parse_primary reads both as literals: a variable with
        // such a name could be set but never read back.
        static constexpr std::string_view constants[] = {"true", "false", "none", "True", "False", "None"};
        if (std::find(std::begin(constants), std::end(constants), target.name) != std::end(constants))
            fail(fmt::format("cannot assign to '{}'", target.name), target.line);
        return target;
    }

    Target parse_target_element() {
        if (at_op("(")) {
            // Parentheses are the one way for targets to nest, so counting here bounds the
            // recursion between this method and parse_target_tuple. It shares the counter for
            // expressions.
            DepthGuard guard(*this, expression_depth_, "expressions");
            const std::size_t line = next().line;
            Target target = parse_target_tuple({}, true, line);
            expect_op(")");
            return target;
        }
        return name_target();
    }

    Target parse_target_tuple(std::initializer_list<std::string_view> extra_ends, bool parenthesised,
                              std::size_t line) {
        Target tuple;
        tuple.line = line;
        // The loop comes round again only after seeing a comma. So "a" yields the name itself,
        // "a," a tuple of one, "a, b" a tuple of two, and "()" an empty tuple, which is accepted
        // only within parentheses.
        for (;;) {
            if (!tuple.elements.empty()) expect_op(",");
            if (at_tuple_end(extra_ends)) break;
            tuple.elements.push_back(parse_target_element());
            if (at_op(",")) tuple.is_tuple = true;
            else break;
        }
        if (!tuple.is_tuple) {
            // A lone target is handed back unwrapped. Keeping it in a tuple would turn a plain
            // assignment into unpacking.
            if (tuple.elements.size() == 1) return std::move(tuple.elements.front());
            if (!parenthesised) unexpected(peek(), "a name to assign to");
            tuple.is_tuple = true;
        }
        return tuple;
    }

    Target parse_assign_target(bool with_tuple, bool name_only, std::initializer_list<std::string_view> extra_ends,
                               bool with_namespace) {
        // Looks one token past the name for the dot before consuming anything. Such a target
        // stands alone: the method returns before the tuple forms, so "ns.a, b" is not read as a
        // tuple here.
        if (with_namespace && peek().kind == TokenKind::name && at_op(".", 1)) {
            Target target;
            target.line = peek().line;
            target.name = next().text;
            next();
            target.attribute = expect_name("an attribute name");
            return target;
        }
        if (name_only) return name_target();
        if (with_tuple) return parse_target_tuple(extra_ends, false, peek().line);
        return parse_target_element();
    }

    // ---- expressions, loosest binding first ----

    // Expressions separated by commas are a tuple; one alone is itself.
    ExprPtr parse_tuple(bool with_conditional, std::initializer_list<std::string_view> extra_ends,
                        bool parenthesised = false) {
        const std::size_t line = peek().line;
        std::vector<ExprPtr> elements;
        bool is_tuple = false;
        for (;;) {
            if (!elements.empty()) expect_op(",");
            if (at_tuple_end(extra_ends)) break;
            elements.push_back(parse_expression(with_conditional));
            if (at_op(",")) is_tuple = true;
            else break;
        }
        // The comma makes the tuple, not the parentheses: (1) is the number 1 and (1,) a tuple of
        // one. With no elements, the parenthesised form goes on to build an empty tuple, and the
        // bare form is an error.
        if (!is_tuple) {
            if (elements.size() == 1) return std::move(elements.front());
            if (!parenthesised) unexpected(peek(), "an expression");
        }
        auto tuple = make(ExprKind::tuple, line);
        for (ExprPtr& element : elements) adopt(*tuple, std::move(element));
        return tuple;
    }

    ExprPtr parse_expression(bool with_conditional) {
        DepthGuard guard(*this, expression_depth_, "expressions");
        ExprPtr value = parse_binary(level_or);
        if (!with_conditional) return value;
        // The operands are the value, the condition and, when there is an else, the alternative.
        // "a if b else c if d else e" groups as a if b else (c if d else e), because the
        // alternative is read as a full expression. The loop serves the form without else: "a if b
        // if c" takes (a if b) as the value of the second if.
        while (at_name("if")) {
            std::size_t line = next().line;
            auto expr = make(ExprKind::conditional, line);
            adopt(*expr, std::move(value));
            adopt(*expr, parse_binary(level_or));
            if (at_name("else")) {
                next();
                adopt(*expr, parse_expression(true));
            }
            value = std::move(expr);
        }
        return value;
    }

    // Binary operators by precedence climbing: one frame per operator level
    // actually in use rather than one per level of the grammar, which keeps
    // the stack small when parentheses nest hundreds deep. Loosest first:
    // or, and, not (prefix), comparisons, + -, ~, * / // %, **.
    enum Level {
        // parse_binary compares these numbers, so their order is the precedence, and a new level
        // must be inserted at its place. They start at 1 because operator_level returns 0 for a
        // token that is no binary operator.
        level_or = 1,
        level_and,
        level_not,
        level_compare,
        level_sum,
        level_concat,
        level_product,
        level_power
    };

    // The binary operator at the current token and its level, or 0.
    int operator_level(std::string& op) const {
        // Only looks and does not consume. For "not in" it gives the two words as one operator, so
        // the caller has to move past two tokens. op is overwritten even when the result is 0, so
        // it has meaning only together with a level.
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
        if (op == "**") return level_power;
        return 0;
    }

    // Reads an operand, then takes in operators whose level is at least min_level. In 1 + 2 * 3
    // the right side of + is read with level_concat, so it takes 2 * 3 whole. In 1 - 2 - 3 the
    // right side stops at the second minus, and the loop builds (1 - 2) - 3.
    ExprPtr parse_binary(int min_level) {
        ExprPtr left;
        // A prefix not is allowed only where something as loose as itself may stand. "not a == b"
        // negates the comparison, as the operand is read from level_not, while in "a == not b" the
        // right side is read at a tighter level and the word fails as a keyword.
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
                // The call in the condition also refreshes op, which the body then stores.
                // operators[i] links operands[i] and operands[i + 1], so a < b < c holds two
                // operators and three operands. The membership operators join the same chain.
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
                    // Read one level tighter, so the operand stops at the next ~ and this loop
                    // adds it to the same node. A right side read at level_concat would nest the
                    // chain instead.
                    adopt(*expr, parse_binary(level_concat + 1));
                }
                left = std::move(expr);
            } else {
                next();
                ExprKind kind = level == level_or    ? ExprKind::logical_or
                                : level == level_and ? ExprKind::logical_and
                                                     : ExprKind::binary;
                auto expr = make(kind, line);
                // or and and have kinds of their own, so only the arithmetic node needs to carry
                // its operator.
                if (kind == ExprKind::binary) expr->name = op;
                adopt(*expr, std::move(left));
                // ** binds its right side tighter than a sign: 2 ** -1.
                adopt(*expr, level == level_power ? parse_unary(true) : parse_binary(level + 1));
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
            // The inner call leaves filters alone so that they are applied once, around the sign.
            // It does take attributes, subscripts and calls, which makes -x.y the negation of x.y.
            adopt(*expr, parse_unary(false));
            expr = parse_postfix(std::move(expr));
        } else {
            expr = parse_postfix(parse_primary());
        }
        return with_filters ? parse_filters(std::move(expr), false) : std::move(expr);
    }

    // Reads one literal, name, list, dict or parenthesised expression. The token reference stays
    // usable after next(), so the line reported is that of the first token even when several are
    // consumed.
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
                // Strings that stand next to each other are joined, so 'a' 'b' is the one literal
                // 'ab'.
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
                    // The parenthesised form permits an empty tuple. Nested parentheses are
                    // counted by the guard in parse_expression, through which each inner element
                    // passes.
                    ExprPtr inner = parse_tuple(true, {}, true);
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
        // The closing bracket is tested before an element is read, so an empty list and a trailing
        // comma both work.
        while (!at_op("]")) {
            adopt(*expr, parse_expression(true));
            if (!at_op(",")) break;
            next();
        }
        expect_op("]");
        return expr;
    }

    ExprPtr parse_dict() {
        auto expr = make(ExprKind::dict, next().line);
        // Keys and values alternate among the operands: {'a': 1, 'b': 2} gives four, with a key at
        // each even index. Repeated keys are kept here as they were written.
        while (!at_op("}")) {
            adopt(*expr, parse_expression(true));
            expect_op(":");
            adopt(*expr, parse_expression(true));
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
        // A prefix needs at least one digit after it. Setting bit 0x20 turns an upper-case letter
        // into its lower-case form and leaves a digit as it is, so 0X1F is read in base 16 as 31,
        // and 007 stays in base 10 as 7.
        if (text.size() > 2 && text[0] == '0') {
            const char prefix = static_cast<char>(text[1] | 0x20);
            base = prefix == 'b' ? 2 : prefix == 'o' ? 8 : prefix == 'x' ? 16 : 10;
            if (base != 10) text.remove_prefix(2);
        }
        std::uint64_t number = 0;
        // Both checks are needed: the error reports a number past 64 bits, and the end pointer
        // shows whether a character was left unread. 18446744073709551615 is accepted and one more
        // fails.
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number, base);
        if (error != std::errc() || end != text.data() + text.size()) {
            fail(fmt::format("integer literal {} is too large", excerpt(token.text)), token.line);
        }
        // Signed storage is preferred, so equal small numbers have one form: 9223372036854775807
        // is held as signed and 9223372036854775808 as unsigned. A minus sign is a separate token,
        // so no negative number arises here.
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
        // from_chars leaves number unchanged when it is out of range and does not say in which
        // direction. The sign of the exponent decides: 1e999 becomes infinity and 1e-999 becomes
        // 0.0. A literal without an exponent counts as too large.
        if (error == std::errc::result_out_of_range) {
            const std::size_t exponent = text.find_first_of("eE");
            const bool tiny = exponent != std::string::npos && exponent + 1 < text.size() && text[exponent + 1] == '-';
            return tiny ? 0.0 : std::numeric_limits<double>::infinity();
        }
        if (error != std::errc() || end != text.data() + text.size()) {
            fail(fmt::format("invalid float literal {}", excerpt(token.text)), token.line);
        }
        return number;
    }

    // Wraps the value from the inside out: a.b[0](x) becomes a call of the item 0 of the attribute
    // b of a. As this is a loop and not recursion, the depth check in adopt is what bounds a long
    // chain.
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
                expr = parse_subscript(std::move(expr));
            } else if (at_op("(")) {
                expr = parse_call(std::move(expr));
            } else {
                return expr;
            }
        }
    }

    // x[key], x[start:stop:step] (each part optional), x[a, b] (a tuple key).
    ExprPtr parse_subscript(ExprPtr base) {
        const std::size_t line = next().line;
        std::vector<ExprPtr> keys;
        // The bracket is tested only before the comma is consumed, so unlike in a list a trailing
        // comma is an error: in x[a, ] a key is expected after the comma.
        while (!at_op("]")) {
            if (!keys.empty()) expect_op(",");
            keys.push_back(parse_subscribed());
        }
        expect_op("]");
        if (keys.empty()) unexpected(peek(), "a subscript");
        // Only lists and texts slice, and with one slice: a tuple of them
        // would be a key of a kind no value has.
        if (keys.size() > 1 &&
            std::any_of(keys.begin(), keys.end(), [](const ExprPtr& key) { return key->kind == ExprKind::slice; }))
            fail("a subscript with a slice holds nothing else", line);
        if (keys.size() == 1 && keys.front()->kind == ExprKind::slice) {
            ExprPtr slice = std::move(keys.front());
            // Fills the slot that parse_subscribed left null. That step bypasses adopt, so the
            // depth is worked out afresh from the operands present and the limit is checked here
            // by hand.
            slice->operands.front() = std::move(base);
            slice->depth = 1;
            for (const ExprPtr& operand : slice->operands)
                if (operand) slice->depth = std::max(slice->depth, operand->depth + 1);
            if (slice->depth > limit_) fail(fmt::format("expressions nest deeper than the limit of {}", limit_), line);
            return slice;
        }
        auto item = make(ExprKind::item, line);
        adopt(*item, std::move(base));
        if (keys.size() == 1) {
            adopt(*item, std::move(keys.front()));
        } else {
            // Several keys become one tuple key, so an item node has exactly two operands, the
            // value and the key, whatever was written. describe relies on this.
            auto tuple = make(ExprKind::tuple, line);
            for (ExprPtr& key : keys) adopt(*tuple, std::move(key));
            adopt(*item, std::move(tuple));
        }
        return item;
    }

    // One part of a subscript: an expression, or a slice (whose first
    // operand the caller fills with the sliced value).
    ExprPtr parse_subscribed() {
        const std::size_t line = peek().line;
        ExprPtr start;
        if (!at_op(":")) {
            start = parse_expression(true);
            if (!at_op(":")) return start;
        }
        next();
        auto slice = make(ExprKind::slice, line);
        // A slice has four operands in fixed places: the sliced value, start, stop and step, with
        // null for an omitted part. x[1:2] gives null, 1, 2, null before the value is filled in,
        // and x[::2] gives three nulls and 2.
        slice->operands.push_back(nullptr);
        slice->operands.push_back(std::move(start));
        slice->operands.push_back(at_op(":") || at_op("]") || at_op(",") ? nullptr : parse_expression(true));
        if (at_op(":")) {
            next();
            slice->operands.push_back(at_op("]") || at_op(",") ? nullptr : parse_expression(true));
        } else {
            slice->operands.push_back(nullptr);
        }
        return slice;
    }

    ExprPtr parse_call(ExprPtr callee) {
        auto call = make(ExprKind::call, peek().line);
        adopt(*call, std::move(callee));
        parse_arguments(*call);
        return call;
    }

    // "(" [argument {"," argument}] [","] ")", an argument being an
    // expression, name=expression, *expression or **expression; positional
    // ones first, then keywords, each spread after its kind.
    void parse_arguments(Expr& owner) {
        // The owner must already hold its callee or input value as the first operand. Arguments
        // follow it, so argument_names[i] describes operands[i + 1]. The name is empty for a
        // positional argument, "*" or "**" for a spread, and otherwise the keyword.
        const std::size_t line = peek().line;
        expect_op("(");
        bool keyword_seen = false;
        bool spread_list = false;
        bool spread_mapping = false;
        // Accepts f(a, *b, k=1, **c) and also f(k=1, *b). It refuses a second spread of either
        // kind, a positional argument after a spread, and whatever follows a ** spread.
        const auto ensure = [&](bool allowed) {
            if (!allowed) fail("invalid syntax for a call's arguments", line);
        };
        while (!at_op(")")) {
            std::string kind;
            if (at_op("*")) {
                ensure(!spread_list && !spread_mapping);
                next();
                kind = "*";
                spread_list = true;
            } else if (at_op("**")) {
                ensure(!spread_mapping);
                next();
                kind = "**";
                spread_mapping = true;
            } else if (peek().kind == TokenKind::name && at_op("=", 1)) {
                ensure(!spread_mapping);
                kind = next().text;
                next();
                keyword_seen = true;
            } else {
                if (keyword_seen) fail("a positional argument follows a keyword argument", peek().line);
                ensure(!spread_list && !spread_mapping);
            }
            owner.argument_names.push_back(std::move(kind));
            adopt(owner, parse_expression(true));
            // Without a comma the list must end here. With one, the loop condition still allows a
            // closing parenthesis, so a trailing comma is accepted.
            if (!at_op(",")) break;
            next();
        }
        expect_op(")");
    }

    // Filters and tests after a value, and calls of what they give.
    ExprPtr parse_filters(ExprPtr expr, bool first_inline) {
        // inline_filter is true for the first round of a filter block at most, where the name
        // comes without a "|". Later rounds see the usual syntax, and each result becomes the
        // input of the next, so x|f|g is g applied to f applied to x.
        for (bool inline_filter = first_inline;; inline_filter = false) {
            if (inline_filter || at_op("|")) {
                std::size_t line = inline_filter ? peek().line : next().line;
                const Token& name_token = peek();
                auto filter = make(ExprKind::filter, line);
                filter->name = expect_name("a filter name");
                // Resolved while parsing, so a misspelt filter fails the template even when it
                // sits in a branch that would not be rendered.
                filter->filter = find_filter(filter->name);
                if (filter->filter == nullptr) {
                    raise(TemplateErrorKind::unknown_filter, fmt::format("no filter named '{}'", excerpt(filter->name)),
                          name_, name_token.line);
                }
                adopt(*filter, std::move(expr));
                if (at_op("(")) parse_arguments(*filter);
                expr = std::move(filter);
            } else if (at_name("is")) {
                expr = parse_test(std::move(expr));
            } else if (at_op("(")) {
                expr = parse_call(std::move(expr));
            } else {
                return expr;
            }
        }
    }

    // "is [not] name", then its arguments in parentheses, or one argument
    // written right after the name: x is divisibleby 3, x is in [1, 2].
    ExprPtr parse_test(ExprPtr expr) {
        std::size_t line = next().line;
        auto test = make(ExprKind::test, line);
        // The word not directly after is belongs to the syntax and is kept as a flag; the test
        // looked up is the one named after it.
        if (at_name("not")) {
            next();
            test->negated = true;
        }
        const Token& name_token = peek();
        test->name = expect_name("a test name");
        test->test = find_test(test->name);
        if (test->test == nullptr) {
            raise(TemplateErrorKind::unknown_test, fmt::format("no test named '{}'", excerpt(test->name)), name_,
                  name_token.line);
        }
        adopt(*test, std::move(expr));
        const Token& after = peek();
        // Decides whether a value follows without parentheses. else, or and and are left out
        // because they continue the expression around the test: in "x is defined and y" the test
        // takes no argument.
        const bool argument_follows =
            after.kind == TokenKind::string || after.kind == TokenKind::integer || after.kind == TokenKind::floating ||
            at_op("[") || at_op("{") ||
            (after.kind == TokenKind::name && !at_name("else") && !at_name("or") && !at_name("and"));
        if (at_op("(")) {
            parse_arguments(*test);
        } else if (argument_follows) {
            if (at_name("is")) fail("tests cannot be chained: 'is' follows a test", after.line);
            // The empty name marks a positional argument and keeps the names in step with the
            // operands, as parse_arguments does.
            test->argument_names.emplace_back();
            // Takes one value with its attributes, subscripts and calls, but no operators or
            // filters: "x is divisibleby 3 + 1" adds 1 to the result of the test.
            adopt(*test, parse_postfix(parse_primary()));
        }
        return test;
    }

    const std::vector<Token>& tokens_;
    const std::string& name_;
    std::size_t limit_;
    // Index of the token to be read next; next() is the one place that moves it, and it stays
    // within the list.
    std::size_t pos_ = 0;
    // Blocks and expressions are counted apart, each against the same limit, so a deep expression
    // does not use up the levels left for blocks.
    std::size_t block_depth_ = 0;
    std::size_t expression_depth_ = 0;
    // Taken when the Parser is made. parse makes and runs it in one expression, so the floor
    // belongs to the thread that does the parsing.
    const std::uintptr_t stack_floor_ = stack_floor();
    std::set<std::string> block_names_;
};

}  // namespace

// The tree holds copies of the token text, so tokens and name are needed only for the duration of
// the call.
std::vector<Node> parse(const std::vector<Token>& tokens, const std::string& name, std::size_t nesting_limit) {
    return Parser(tokens, name, nesting_limit).parse_template();
}

// Rebuilds the source form of a plain path, such as user.roles[0] or env['HOME'], from the inside
// out. Other kinds give an empty string, and that emptiness passes outward: f(x).y has no
// description, since its object is a call. A partial path would name the wrong value.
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
            // A computed key ends the description too: for a[i] the text alone would not say which
            // element was meant.
            if (object.empty() || key.kind != ExprKind::literal) return {};
            if (key.literal.is_string())
                return fmt::format("{}['{}']", object, key.literal.get_ref<const std::string&>());
            return fmt::format("{}[{}]", object, printed(key.literal));
        }
        default: return {};
    }
}

// The expression as an error names it; its string literals are the
// template's text, which may hold any character, so the whole is quoted as
// values are (escaped, and cut at a length that keeps a path readable).
std::string subject(const Expr& expr) {
    // An expression without a path, such as a sum, is called "the value", so a message reads as a
    // sentence in both cases.
    std::string text = describe(expr);
    return text.empty() ? "the value" : "'" + excerpt(text, 96) + "'";
}

}  // namespace installer_commons::platform::templating::detail
