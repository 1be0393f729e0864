#pragma once
// Splits template text into data and the tokens of its tags. Internal to the
// template engine.

#include "commons/platform/templating/template.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace installer_commons::platform::templating::detail {

enum class TokenKind {
    data,            // literal text outside tags
    variable_begin,  // the tag that prints an expression
    variable_end,
    block_begin,
    block_end,
    name,
    string,  // text holds the decoded value
    integer,
    floating,
    op,  // punctuation and operators, text holds the symbol
    end_of_input,
};

struct Token {
    TokenKind kind;
    std::string text;
    std::size_t line;
};

// Tokenizes `source`; comments are dropped and whitespace control ("-" next
// to a delimiter) is applied to the neighbouring data. Throws
// `TemplateFailure` on malformed text.
std::vector<Token> tokenize(std::string_view source, const Delimiters& delimiters, const std::string& name);

}  // namespace installer_commons::platform::templating::detail
