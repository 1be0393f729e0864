#include "commons/platform/templating/template.h"

#include "commons/base/debug_format.h"
#include "commons/base/files.h"
#include "commons/base/process.h"
#include "commons/platform/templating/template_test_support.h"
#include "tests/support/requirements.h"
#include "tests/support/sanitizers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <clocale>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

namespace installer_commons::platform::templating {
namespace {

using nlohmann::json;
using namespace test_support;

TEST(Template, DelimitersTextAndComments) {
    expect_renders({
        {"[[ values.global.hostname ]]", "example.org"},
        {"api.[[ values.global.hostname ]]", "api.example.org"},
        {"a[# a comment [[ nope ]] #]b", "ab"},
        {"a[# spans\nlines #]b", "ab"},
        // Closing delimiters inside strings and balanced brackets do not end a tag.
        {"[[ ']]' ]] and [[ \"[%\" ]]", "]] and [%"},
        {"[[ list[list[1]] ]]", "1"},
        {"[[ [[1]][0][0] ]]", "1"},
        {"[[ catalog['secret-providers'].db.secret.name ]]", "db-secret"},
        {"[[ bundles[0].name ]]/[[ bundles.1.name ]]/[[ bundles[-1].name ]]", "core/mail/mail"},
        // Other delimiters are plain text.
        {"{{ x }} {% if %} {# #}", "{{ x }} {% if %} {# #}"},
        // Exactly one trailing newline of the template is dropped.
        {"line\n", "line"},
        {"line\n\n", "line\n"},
        {"[[ 'a\\n' ]]\n", "a\n"},
        {"", ""},
        // Whitespace control with "-" next to a delimiter.
        {"a  [%- if true -%]  b  [%- endif %] c", "ab c"},
        {"x \n [[- 1 -]] \n y", "x1y"},
        {"[[ 1 -]][[ 2 ]] x [#- c -#] y", "12 xy"},
    });
}

TEST(Template, DefaultDelimitersWork) {
    expect_renders({{"{{ text }}{% if flag %}!{% endif %}{# gone #}", "Hello World!"}}, TemplateSettings{});
}

TEST(Template, LiteralsAndPrinting) {
    expect_renders({
        {"[[ none ]]|[[ n ]]|[[ true ]]|[[ false ]]", "null|null|true|false"},
        {"[[ 42 ]] [[ -7 ]] [[ big ]]", "42 -7 18446744073709551615"},
        {"[[ 1.0 ]] [[ 2.5 ]] [[ 1e3 ]] [[ 0.1 + 0.2 ]]", "1.0 2.5 1000.0 0.30000000000000004"},
        {"[[ 'it\\'s' ]] [[ \"tab\\there\" ]] [[ '\\u00e9' ]] [[ 'a' 'b' ]]", "it's tab\there \xC3\xA9 ab"},
        {"[[ [1, 'a', none, true] ]]", "[1,\"a\",null,true]"},
        {"[[ {'b': 1, 'a': [2],} ]]", "{\"a\":[2],\"b\":1}"},
        {"[[ values.global ]]", "{\"hostname\":\"example.org\",\"x\":1}"},
        {"[[ True ]] [[ None ]]", "true null"},
    });
}

TEST(Template, Operators) {
    expect_renders({
        {"[[ 1 + 2 * 3 ]] [[ (1 + 2) * 3 ]] [[ 10 - 4 - 3 ]]", "7 9 3"},
        {"[[ 7 / 2 ]] [[ 4 / 2 ]] [[ 7 // 2 ]] [[ -7 // 2 ]] [[ 7 % 3 ]] [[ -7 % 3 ]] [[ 7 % -3 ]]",
         "3.5 2.0 3 -4 1 2 -2"},
        {"[[ 7.5 // 2 ]] [[ -7.5 % 2 ]] [[ 1 + 0.5 ]]", "3.0 0.5 1.5"},
        {"[[ -(3) ]] [[ +3 ]] [[ - -3 ]] [[ -2 * 3 ]]", "-3 3 3 -6"},
        {"[[ 'a' ~ 1 ~ true ~ none ]] [[ 'a' + 'b' ]] [[ [1] + [2] ]] [[ 'ab' * 2 ]] [[ 2 * [0] ]]",
         "a1truenull ab [1,2] abab [0,0]"},
        {"[[ 1 < 2 < 3 ]] [[ 3 > 2 > 2 ]] [[ 1 == 1.0 ]] [[ true == 1 ]] [[ 'a' != 'b' ]] [[ 'a' <= 'b' ]] [[ [1, 2] < [1, 3] ]]",
         "true false true true true true true"},
        // Booleans compute as the integers 1 and 0, as in Python.
        {"[[ true + 1 ]] [[ true * 'ab' ]] [[ -true ]] [[ [true, 2]|sum ]] [[ 1 in [true] ]]", "2 ab -1 3 true"},
        {"[[ 2 ** 10 ]] [[ 2 ** -1 ]] [[ -2 ** 2 ]] [[ 2 ** 3 ** 2 ]] [[ 4 ** 0.5 ]]", "1024 0.5 4 64 2.0"},
        {"[[ list[1:] ]] [[ text[::-1] ]] [[ list[-2:] ]] [[ list[::2] ]] [[ text[:5] ]]",
         "[1,2] dlroW olleH [1,2] [3,2] Hello"},
        {"[[ '%s-%03d|%.2f|%x|%r' % ('a', 7, 2.5, 255, 'q') ]] [[ '%(hostname)s' % values.global ]]",
         "a-007|2.50|ff|'q' example.org"},
        {"[[ 'b' in 'abc' ]] [[ 2 in list ]] [[ 5 not in list ]] [[ 'hostname' in values.global ]] [[ 1 in {} ]]",
         "true true true true false"},
        {"[[ none or 'd' ]] [[ 'v' or nope ]] [[ 0 and nope ]] [[ 1 and 2 ]] [[ not [] ]] [[ not 'x' ]]",
         "d v 0 2 true false"},
        {"[[ 'a' if flag else 'b' ]] [[ 'a' if n else 'b' ]] [[ 1 if false else 2 if false else 3 ]]", "a b 3"},
        {"[[ 9223372036854775807 + 1 ]] [[ -9223372036854775807 - 1 ]]", "9223372036854775808 -9223372036854775808"},
    });
}

TEST(Template, Tests) {
    expect_renders({
        {"[[ nope is defined ]] [[ nope is undefined ]] [[ nope is not defined ]] [[ text is defined ]]",
         "false true true true"},
        // Attributes of none and missing members are undefined, and can be tested.
        {"[[ n.a is defined ]] [[ values.global.nope is undefined ]] [[ list[9] is defined ]]", "false true false"},
        // Tests that ask for a kind say no for an undefined value, as Jinja's do.
        {"[[ nope is none ]] [[ nope is string ]] [[ nope is mapping ]] [[ nope is sequence ]] [[ nope is callable ]]",
         "false false false false true"},
        {"[[ n is none ]] [[ 0 is none ]] [[ text is string ]] [[ 1.5 is number ]] [[ 1 is number ]] [[ flag is number ]]",
         "true false true true true true"},
        {"[[ 4 is divisibleby 2 ]] [[ 3 is odd ]] [[ 3.0 is odd ]] [[ 2 is even ]] [[ 2 is in list ]] [[ 'upper' is filter ]] [[ 'odd' is test ]]",
         "true true true true true true true"},
        {"[[ 1 is eq 1.0 ]] [[ 1 is ne 2 ]] [[ 1 is lt 2 ]] [[ 2 is ge(2) ]] [[ list is sameas list ]] [[ [1] is sameas [1] ]]",
         "true true true true true false"},
        {"[[ 'ab' is lower ]] [[ 'AB' is upper ]] [[ none is lower ]] [[ true is boolean ]] [[ 1 is integer ]] [[ 1.0 is float ]] [[ true is integer ]]",
         "true true false true true true false"},
        {"[[ values is mapping ]] [[ list is mapping ]] [[ list is sequence ]] [[ text is sequence ]] [[ 1 is sequence ]]",
         "true false true true false"},
        {"[[ nope is defined and nope ]]", "false"},
    });
}

TEST(Template, Filters) {
    expect_renders({
        {"[[ nope|default('d') ]] [[ nope|default ]]. [[ n|default('d') ]] [[ n|default('d', true) ]] [[ ''|default('d', boolean=true) ]]",
         "d . null d d"},
        {"[[ values.nope|default('d') ]] [[ text|default('d') ]] [[ nope|d('x') ]]", "d Hello World x"},
        // An undefined default is passed on, as Jinja passes it.
        {"[[ nope|default(nope2)|default('z') ]] [[ 'a'|default(nope) ]]", "z a"},
        {"[[ text|lower ]] [[ text|upper ]] [[ 'hELLO wORLD'|capitalize ]] [[ 'hello big-world (of x)'|title ]]",
         "hello world HELLO WORLD Hello world Hello Big-World (Of X)"},
        {"[[ '  x  '|trim ]]|[[ 'xxaxx'|trim('x') ]]|[[ accented|trim('h\xC3\xA9') ]]", "x|a|llo"},
        {"[[ 'aaa'|replace('a', 'b') ]] [[ 'aaa'|replace('a', 'b', 2) ]] [[ 'ab'|replace('', '-') ]]", "bbb bba -a-b-"},
        {"[[ list|join(',') ]] [[ list|join ]] [[ people|join(', ', attribute='name') ]] [[ 'abc'|join('.') ]]",
         "3,1,2 312 ann, bob a.b.c"},
        {"[[ text|length ]] [[ accented|length ]] [[ list|length ]] [[ values|length ]]", "11 5 3 2"},
        {"[[ list|first ]] [[ list|last ]] [[ text|first ]] [[ values.global|first ]]", "3 2 H hostname"},
        {"[[ values.global|tojson ]] [[ 'a\"b'|tojson ]] [[ n|tojson ]]",
         "{\"hostname\": \"example.org\", \"x\": 1} \"a\\\"b\" null"},
        // HTML-special characters and everything outside ASCII are escaped.
        {"[[ '<a href=\\'x\\'>&</a>'|tojson ]]", "\"\\u003ca href=\\u0027x\\u0027\\u003e\\u0026\\u003c/a\\u003e\""},
        {"[[ accented|tojson ]] [[ '\\U0001F600'|tojson ]]", "\"h\\u00e9llo\" \"\\ud83d\\ude00\""},
        {"[[ {'b': [1, 2.5], 'a': {}}|tojson(indent=2) ]]", "{\n  \"a\": {},\n  \"b\": [\n    1,\n    2.5\n  ]\n}"},
        {"[[ [1]|tojson(indent=2) ]]", "[\n  1\n]"},
        // Any integer is an indent, as in Python: a negative one or false
        // breaks lines without indenting, true indents by one.
        {"[[ [1, {'a': []}]|tojson(-3) ]]|[[ [1]|tojson(true) ]]|[[ [1]|tojson(false) ]]|[[ [1]|tojson(70)|length ]]",
         "[\n1,\n{\n\"a\": []\n}\n]|[\n 1\n]|[\n1\n]|75"},
        {"[[ 1|string ~ flag|string ~ n|string ]] [[ (1|string) is string ]]", "1truenull true"},
        {"[[ '42'|int ]] [[ ' -3 '|int ]] [[ '3.7'|int ]] [[ 'x'|int ]] [[ 'x'|int(7) ]] [[ 'ff'|int(base=16) ]] [[ 2.9|int ]] [[ true|int ]]",
         "42 -3 3 0 7 255 2 1"},
        {"[[ '1.5'|float ]] [[ 2|float ]] [[ 'x'|float ]] [[ 'x'|float(1) ]]", "1.5 2.0 0.0 1"},
        {"[[ 'a\\nb\\n\\nc'|indent(2) ]]", "a\n  b\n\n  c"},
        {"[[ 'a\\nb'|indent(2, true) ]]|[[ 'a\\n\\nb'|indent(width='>', blank=true) ]]", "  a\n  b|a\n>\n>b"},
        {"[[ text|lower|replace('world', 'there')|upper ]]", "HELLO THERE"},
    });
}

TEST(Template, Blocks) {
    expect_renders({
        {"[% if values.global.hostname %]yes[% endif %]", "yes"},
        {"[% if values.empty %]yes[% else %]no[% endif %]", "no"},
        {"[% if n %]a[% elif 0 %]b[% elif flag %]c[% else %]d[% endif %]", "c"},
        {"[% for x in list %][[ loop.index ]][[ loop.index0 ]][[ x ]][% if loop.first %]F[% endif %][% if loop.last %]L[% endif %] [% endfor %]",
         "103F 211 322L "},
        {"[% for x in [] %]item[% else %]empty[% endfor %]", "empty"},
        {"[% for key in values.global %][[ key ]]=[[ values.global[key] ]];[% endfor %]", "hostname=example.org;x=1;"},
        {"[% for c in accented %][[ c ]].[% endfor %]", "h.\xC3\xA9.l.l.o."},
        {"[% for i in range(3) %][[ i ]][% endfor %] [% for i in range(1, 7, 2) %][[ i ]][% endfor %] [% for i in range(3, 0, -1) %][[ i ]][% endfor %]",
         "012 135 321"},
        // The inner loop's variables shadow the outer ones only inside it.
        {"[% for x in [1, 2] %][% for x in ['a'] %][[ x ]][[ loop.length ]][% endfor %][[ x ]][[ loop.index ]][% endfor %]",
         "a111a122"},
        {"[% for b in bundles %][[ b.name ]]:[% for t in b.tags %][[ t ]][% else %]-[% endfor %] [% endfor %]",
         "core:ab mail:- "},
        {"[% for x in list|join('')|replace('1', '') %][[ x ]][% endfor %]", "32"},
    });
}

TEST(Template, StrictUndefinedNamesTemplateAndLine) {
    json without_global = {{"values", {{"global", nullptr}}}, {"x", json::object()}, {"list", {1}}};
    expect_fails(
        {
            {"first line\n[[ nope ]]", "undefined value: 'nope' is undefined (in <string>, line 2)"},
            {"[[ values.global.hostname ]]",
             "undefined value: 'values.global' is none, so it has no attribute 'hostname' (in <string>, line 1)"},
            {"a\nb\n[% if true %]\n[[ x.a.b ]]\n[% endif %]",
             "undefined value: 'x' has no attribute 'a' (in <string>, line 4)"},
            {"[[ x['k-1'] ]]", "undefined value: 'x' has no item 'k-1' (in <string>, line 1)"},
            {"[[ list[3] ]]", "undefined value: 'list' has no item 3 (in <string>, line 1)"},
            {"[[ [1][5] ]]", "undefined value: the value has no item 5 (in <string>, line 1)"},
            {"[[ list.x ]]", "undefined value: 'list' is a list and has no attribute 'x' (in <string>, line 1)"},
            {"\n[% for i in nope %][% endfor %]", "undefined value: 'nope' is undefined (in <string>, line 2)"},
            {"[% if nope %][% endif %]", "undefined value: 'nope' is undefined (in <string>, line 1)"},
            {"[% if false %][% elif nope %][% endif %]", "undefined value: 'nope' is undefined (in <string>, line 1)"},
            {"[[ nope.a is defined ]]", "undefined value: 'nope' is undefined (in <string>, line 1)"},
            {"[[ nope.deeper|default('d') ]]", "undefined value: 'nope' is undefined (in <string>, line 1)"},
            {"[[ nope is odd ]]", "undefined value: 'nope' is undefined (in <string>, line 1)"},
            {"[[ nope or 1 ]]", "undefined value: 'nope' is undefined (in <string>, line 1)"},
            {"[[ nope == 1 ]]", "undefined value: 'nope' is undefined (in <string>, line 1)"},
            {"[[ 1 in nope ]]", "undefined value: 'nope' is undefined (in <string>, line 1)"},
            {"[[ nope ~ 'a' ]]", "undefined value: 'nope' is undefined (in <string>, line 1)"},
            {"[[ nope|length ]]", "undefined value: 'nope' is undefined (in <string>, line 1)"},
            {"[[ 'a'|replace(nope, 'b') ]]", "undefined value: 'nope' is undefined (in <string>, line 1)"},
            {"[[ [nope] ]]", "undefined value: 'nope' is undefined (in <string>, line 1)"},
            {"[[ x.items() ]]",
             "undefined value: 'x' has no attribute 'items' (values have no methods here; the filters do that work) (in "
             "<string>, line 1)"},
            {"[[ []|first ]]", "undefined value: the sequence passed to 'first' is empty (in <string>, line 1)"},
            {"[% for y in [1] %][% endfor %][[ y ]]", "undefined value: 'y' is undefined (in <string>, line 1)"},
        },
        without_global);
}

TEST(Template, SyntaxErrors) {
    expect_fails({
        {"api.[[ values.global.hostname\nnext: line",
         "syntax error: unexpected end of template, the tag is not closed with ']]' (in <string>, line 1)"},
        {"[[ ]]", "syntax error: expected an expression, found the end of the print tag (in <string>, line 1)"},
        {"[[ 1 2 ]]", "syntax error: expected the end of the print tag, found '2' (in <string>, line 1)"},
        {"a\n[% raw %]x",
         "syntax error: unexpected end of template, the raw block is not closed with endraw (in "
         "<string>, line 2)"},
        {"[% do x %]", "syntax error: unknown block 'do' (in <string>, line 1)"},
        {"[% set x %]",
         "syntax error: unexpected end of template, the 'set' block opened on line 1 is not closed with "
         "'endset' (in <string>, line 1)"},
        {"[% macro m(a=1, b) %][% endmacro %]",
         "syntax error: a parameter without a default follows one with a default (in <string>, line 1)"},
        {"[% call m %][% endcall %]",
         "syntax error: a call block needs a call, such as name(...) (in <string>, line 1)"},
        {"[% set true = 1 %]", "syntax error: cannot assign to 'true' (in <string>, line 1)"},
        {"[% block a %][% endblock %][% block a %][% endblock %]",
         "syntax error: block 'a' is defined twice (in <string>, line 1)"},
        {"[[ 1 is number is number ]]",
         "syntax error: tests cannot be chained: 'is' follows a test (in <string>, line 1)"},
        {"[[ x + ]]", "syntax error: expected an expression, found the end of the print tag (in <string>, line 1)"},
        {"[[ 1 +]]", "syntax error: expected an expression, found the end of the print tag (in <string>, line 1)"},
        {"[[ list[:, 1] ]]", "syntax error: a subscript with a slice holds nothing else (in <string>, line 1)"},
        {"[[ x\u00b2 ]]", "syntax error: 'x\u00b2' is not a name (in <string>, line 1)"},
        {"[% if true %]\n\nx",
         "syntax error: unexpected end of template, the 'if' block opened on line 1 is not closed with 'endif' (in <string>, line 3)"},
        {"[% for x in list %][% if x %][% endfor %]",
         "syntax error: unexpected 'endfor' inside the 'if' block opened on line 1 (in <string>, line 1)"},
        {"[% endif %]", "syntax error: unexpected 'endif' outside any block (in <string>, line 1)"},
        {"[% if true %][% else %][% elif true %][% endif %]",
         "syntax error: unexpected 'elif' inside the 'if' block opened on line 1 (in <string>, line 1)"},
        {"[% if 1 if true %][% endif %]",
         "syntax error: expected the end of the block tag, found 'if' (in <string>, line 1)"},
        {"[% for loop in list %][% endfor %]", "syntax error: 'loop' cannot be a loop variable (in <string>, line 1)"},
        {"[% %]", "syntax error: expected a block name, found the end of the block tag (in <string>, line 1)"},
        {"x [# never closed",
         "syntax error: unexpected end of template, the comment is not closed with '#]' (in <string>, line 1)"},
        {"[[ 'never closed ]]", "syntax error: unterminated string literal (in <string>, line 1)"},
        {"[[ a @ b ]]", "syntax error: unexpected character '@' (in <string>, line 1)"},
        {"[[ a ) ]]", "syntax error: unexpected ')' (in <string>, line 1)"},
        {"[[ 99999999999999999999 ]]",
         "syntax error: integer literal 99999999999999999999 is too large (in <string>, line 1)"},
        {"[[ x|default(a=1, 2) ]]",
         "syntax error: a positional argument follows a keyword argument (in <string>, line 1)"},
        // Unknown filters and tests are found when compiling, even in a branch never taken.
        {"[% if false %]\n[[ x|nosuch ]][% endif %]", "unknown filter: no filter named 'nosuch' (in <string>, line 2)"},
        {"[[ x is nosuch ]]", "unknown test: no test named 'nosuch' (in <string>, line 1)"},
        {"[[ x|dd ]]", "unknown filter: no filter named 'dd' (in <string>, line 1)"},
    });
}

TEST(Template, InvalidOperations) {
    expect_fails({
        {"[[ 1 / 0 ]]", "invalid operation: division by zero (in <string>, line 1)"},
        {"[[ 1 // 0 ]] ", "invalid operation: division by zero (in <string>, line 1)"},
        {"[[ 1 % 0 ]]", "invalid operation: modulo by zero (in <string>, line 1)"},
        {"[[ 'a' - 1 ]]", "invalid operation: '-' is not supported between string and integer (in <string>, line 1)"},
        {"[[ none + 1 ]]", "invalid operation: '+' is not supported between none and integer (in <string>, line 1)"},
        {"[[ -range ]]", "invalid operation: unary '-' needs a number, not function (in <string>, line 1)"},
        {"[[ 2 ** 64 ]]", "invalid operation: integer overflow (in <string>, line 1)"},
        {"[[ (-8) ** 0.5 ]]",
         "invalid operation: a negative number to a fractional power is complex (in <string>, line 1)"},
        {"[[ list[::0] ]]", "invalid operation: a slice step cannot be zero (in <string>, line 1)"},
        {"[[ '%d' % 'x' ]]", "invalid operation: '%d' needs a number, not string (in <string>, line 1)"},
        {"[[ '%s %s' % ('a',) ]]",
         "invalid operation: the format needs more arguments than it was given (in <string>, line 1)"},
        {"[[ 'a' % 1 ]]", "invalid operation: not all arguments are used by the format (in <string>, line 1)"},
        {"[[ 'a' < 1 ]]", "invalid operation: '<' is not supported between string and integer (in <string>, line 1)"},
        {"[[ 9223372036854775807 * 9223372036854775807 ]]",
         "invalid operation: integer overflow (in <string>, line 1)"},
        {"[[ big + 1 ]]", "invalid operation: integer overflow (in <string>, line 1)"},
        {"[[ 1 in 2 ]]",
         "invalid operation: 'in' needs a string, list or mapping on the right, not integer (in <string>, line 1)"},
        {"[% for x in n %][% endfor %]", "invalid operation: 'n' is none and cannot be iterated (in <string>, line 1)"},
        {"[% for x in 5 %][% endfor %]",
         "invalid operation: the value is an integer and cannot be iterated (in <string>, line 1)"},
        {"[[ text() ]]", "invalid operation: 'text' is not callable (in <string>, line 1)"},
        {"[[ range ]]",
         "invalid operation: 'range' is a function and has no value to print or compute with (in <string>, line 1)"},
        {"[[ range(1, 2, 0) ]]", "invalid operation: range() step must not be zero (in <string>, line 1)"},
        {"[[ range('3') ]]", "invalid operation: range() needs integers, not string (in <string>, line 1)"},
        {"[[ 1|length ]]", "invalid operation: integer has no length (in <string>, line 1)"},
        {"[[ list in people[0] ]]", "invalid operation: 'in <mapping>' cannot look up a list (in <string>, line 1)"},
        {"[[ 7|indent ]]", "invalid operation: filter 'indent' needs a string, not integer (in <string>, line 1)"},
        {"[[ 1|join ]]",
         "invalid operation: filter 'join' needs a list, mapping or string, not integer (in <string>, line 1)"},
        {"[[ 'a'|upper(1) ]]",
         "invalid operation: filter 'upper' takes at most 0 arguments, 1 given (in <string>, line 1)"},
        {"[[ 'a'|default(nosuch=1) ]]",
         "invalid operation: filter 'default' has no parameter 'nosuch' (in <string>, line 1)"},
        {"[[ 'a'|replace('a') ]]",
         "invalid operation: filter 'replace' needs the old and the new text (in <string>, line 1)"},
        {"[[ {[1]: 2} ]]",
         "invalid operation: a mapping key must be a string, a number, a boolean or none, not list (in <string>, line "
         "1)"},
        {"[[ people|join(attribute='age') ]]",
         "undefined value: item 0 of the joined list has no attribute 'age' (in <string>, line 1)"},
    });
}

TEST(Template, CompiledTemplateRendersRepeatedlyWithDifferentContexts) {
    auto compiled = Template::compile("[% for x in xs %][[ x ]][% endfor %]", "<string>", catalog_settings());
    ASSERT_TRUE(compiled) << to_string(compiled.error());
    EXPECT_EQ(compiled->name(), "<string>");
    EXPECT_EQ(compiled->render(json{{"xs", {1, 2}}}).value(), "12");
    EXPECT_EQ(compiled->render(json{{"xs", {"a"}}}).value(), "a");
    EXPECT_EQ(compiled->render(json(nullptr)).error().detail, "'xs' is undefined");
    EXPECT_EQ(to_string(compiled->render(json::array()).error()),
              "invalid operation: the context must be a mapping, not list (in <string>)");
}

TEST(Template, RefusesDelimitersThatCannotWork) {
    TemplateSettings empty_end = catalog_settings();
    empty_end.delimiters.block_end.clear();
    auto out = Template::compile("x", "<string>", empty_end);
    ASSERT_FALSE(out);
    EXPECT_EQ(to_string(out.error()), "invalid template settings: the block end delimiter is empty (in <string>)");

    TemplateSettings same_start = catalog_settings();
    same_start.delimiters.comment_start = "[[";
    EXPECT_EQ(Template::compile("x", "<string>", same_start).error().kind, TemplateErrorKind::invalid_settings);
}

TEST(TemplateNesting, LimitAppliesToBlocksAndExpressions) {
    TemplateSettings settings = catalog_settings();
    settings.nesting_limit = 3;
    auto kind_of = [&](const std::string& source) -> std::optional<TemplateErrorKind> {
        auto out = render_template(source, "<string>", json::object(), settings);
        if (out) return std::nullopt;
        return out.error().kind;
    };
    std::string three_ifs = repeated("[% if true %]", 3) + "x" + repeated("[% endif %]", 3);
    std::string four_ifs = repeated("[% if true %]", 4) + "x" + repeated("[% endif %]", 4);
    EXPECT_EQ(kind_of(three_ifs), std::nullopt);
    EXPECT_EQ(kind_of(four_ifs), TemplateErrorKind::nesting_limit);
    EXPECT_EQ(kind_of("[[ ((1)) ]]"), std::nullopt);
    EXPECT_EQ(kind_of("[[ (((1))) ]]"), TemplateErrorKind::nesting_limit);
    EXPECT_EQ(kind_of("[[ 1 + 1 + 1 ]]"), std::nullopt);
    EXPECT_EQ(kind_of("[[ 1 + 1 + 1 + 1 ]]"), TemplateErrorKind::nesting_limit);
    // A flat chain of ~ is one level however long it is.
    EXPECT_EQ(kind_of("[[ 1" + repeated(" ~ 1", 100) + " ]]"), std::nullopt);

    auto message = render_template(four_ifs, "<string>", json::object(), settings);
    EXPECT_EQ(to_string(message.error()),
              "nesting limit exceeded: blocks nest deeper than the limit of 3 (in <string>, line 1)");
}

TEST(TemplateNesting, DefaultLimitAllowsFiveHundredLevels) {
    std::string ifs = repeated("[% if true %]", 500) + "deep" + repeated("[% endif %]", 500);
    std::string parens = "[[ " + repeated("(", 499) + "'deep'" + repeated(")", 499) + " ]]";
    std::string list = "[[ " + repeated("[", 250) + "'deep'" + repeated("]", 250) + repeated("[0]", 249) + " ]]";
    expect_renders({{ifs, "deep"}, {parens, "deep"}, {list, "[\"deep\"]"}});
    auto too_deep = render_template(repeated("[% if true %]", 501) + repeated("[% endif %]", 501), "<string>",
                                    json::object(), catalog_settings());
    ASSERT_FALSE(too_deep);
    EXPECT_EQ(too_deep.error().kind, TemplateErrorKind::nesting_limit);
}

// Inputs built to exhaust the stack or memory fail with an error instead.
TEST(TemplateNesting, HostileInputFailsCleanly) {
    // Deep enough that unguarded recursion would overflow any thread's stack.
    const std::size_t n = 50000;
    struct Hostile {
        std::string source;
        TemplateErrorKind kind;
    };
    std::vector<Hostile> cases{
        {"[[ " + repeated("(", n) + "1" + repeated(")", n) + " ]]", TemplateErrorKind::nesting_limit},
        {"[[ " + repeated("(", n), TemplateErrorKind::syntax},
        {"[[ " + repeated("[", n) + repeated("]", n) + " ]]", TemplateErrorKind::nesting_limit},
        {"[[ " + repeated("{'a':", n) + "1" + repeated("}", n) + " ]]", TemplateErrorKind::nesting_limit},
        {"[[ " + repeated("not ", n) + "1 ]]", TemplateErrorKind::nesting_limit},
        {"[[ " + repeated("-", n) + "1 ]]", TemplateErrorKind::nesting_limit},
        {"[[ 1" + repeated(" + 1", n) + " ]]", TemplateErrorKind::nesting_limit},
        {"[[ x" + repeated(".a", n) + " ]]", TemplateErrorKind::nesting_limit},
        {"[[ x" + repeated("[0]", n) + " ]]", TemplateErrorKind::nesting_limit},
        {"[[ 'a'" + repeated("|lower", n) + " ]]", TemplateErrorKind::nesting_limit},
        {"[[ 1" + repeated(" is number", n) + " ]]", TemplateErrorKind::syntax},
        {"[[ 1" + repeated(" if 1 else 1", n) + " ]]", TemplateErrorKind::nesting_limit},
        {"[[ 1" + repeated(" or 1", n) + " ]]", TemplateErrorKind::nesting_limit},
        {repeated("[% if true %]", n), TemplateErrorKind::nesting_limit},
        {repeated("[% for x in [1] %]", n), TemplateErrorKind::nesting_limit},
        {"[% for " + repeated("(", n) + "a" + repeated(")", n) + " in [1] %][% endfor %]",
         TemplateErrorKind::nesting_limit},
        {"[[ range(1000000000000) ]]", TemplateErrorKind::size_limit},
        {"[[ 'ab' * 1000000000000 ]]", TemplateErrorKind::size_limit},
        {"[[ [1, 2] * 1000000000000 ]]", TemplateErrorKind::size_limit},
        {"[% for i in range(100000) %][% for j in range(100000) %][[ 'x' * 1000 ]][% endfor %][% endfor %]",
         TemplateErrorKind::size_limit},
        {"[[ 'x'|indent(1000000000000) ]]", TemplateErrorKind::size_limit},
        {"[[ ('x' * 600000)|replace('x', 'yy') ]]", TemplateErrorKind::size_limit},
        {"[[ ('x' * 600000) ~ ('x' * 600000) ]]", TemplateErrorKind::size_limit},
    };
    TemplateSettings settings = catalog_settings();
    settings.max_output_bytes = 1 << 20;
    for (const auto& [source, kind] : cases) {
        SCOPED_TRACE(source.substr(0, 40));
        auto out = render_template(source, "<string>", json{{"x", json::object()}}, settings);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().kind, kind) << to_string(out.error());
    }
}

// Renders `source` on a thread of its own whose stack is `stack_bytes`. The
// stack is mapped here, with a guard page below it: a stack the C library
// made may be one it kept from an earlier thread, up to four times larger.
std::expected<std::string, TemplateError> render_on_stack(const std::string& source, const TemplateSettings& settings,
                                                          std::size_t stack_bytes) {
    struct Rendering {
        const std::string& source;
        const TemplateSettings& settings;
        std::optional<std::expected<std::string, TemplateError>> out;
    } rendering{source, settings, std::nullopt};
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* mapped =
        mmap(nullptr, stack_bytes + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapped == MAP_FAILED || mprotect(mapped, page, PROT_NONE) != 0) std::abort();
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstack(&attributes, static_cast<char*>(mapped) + page, stack_bytes);
    pthread_t thread;
    const auto body = [](void* data) -> void* {
        auto& job = *static_cast<Rendering*>(data);
        job.out = render_template(job.source, "<string>", json::object(), job.settings);
        return nullptr;
    };
    const int started = pthread_create(&thread, &attributes, body, &rendering);
    pthread_attr_destroy(&attributes);
    if (started != 0) std::abort();
    pthread_join(thread, nullptr);
    munmap(mapped, stack_bytes + page);
    return std::move(*rendering.out);
}

// A renderer thread may have a small stack (the separate renderer's is 256
// KiB): compiling heeds the stack as rendering does, so that nesting within
// the limit (500) but too deep for that stack fails with the nesting error
// and its line, where 400 parentheses, 300 blocks or 499 lists overflowed it
// while compiling.
TEST(TemplateNesting, CompilingFitsASmallStack) {
    const std::size_t stack = std::size_t{256} << 10;
    const std::size_t n = 499;
    const std::string block_kinds[][2] = {
        {"[% if true %]", "[% endif %]"},      {"[% for x in [1] %]", "[% endfor %]"},
        {"[% with a = 1 %]", "[% endwith %]"}, {"[% filter upper %]", "[% endfilter %]"},
        {"[% set s %]", "[% endset %]"},       {"[% macro m() %]", "[% endmacro %]"},
        {"[% call m() %]", "[% endcall %]"},   {"[% if false %][% else %]", "[% endif %]"},
    };
    std::vector<std::string> cases = {
        "[[ " + repeated("(", n) + "1" + repeated(")", n) + " ]]",
        "[[ " + repeated("[", n) + repeated("]", n) + " ]]",
        "[[ " + repeated("{'a': ", n) + "1" + repeated("}", n) + " ]]",
        "[[ " + repeated("not ", n) + "1 ]]",
        "[[ " + repeated("-", n) + "1 ]]",
        "[[ " + repeated("f(", n) + repeated(")", n) + " ]]",
        "[[ " + repeated("x[", n) + "0" + repeated("]", n) + " ]]",
        "[% macro m(a=" + repeated("(", n) + "1" + repeated(")", n) + ") %][% endmacro %]",
        "[% for " + repeated("(", n) + "a" + repeated(")", n) + " in [1] %][% endfor %]",
    };
    for (const auto& [open, close] : block_kinds) cases.push_back(repeated(open, n) + "x" + repeated(close, n));
    for (const std::string& source : cases) {
        SCOPED_TRACE(source.substr(0, 60));
        auto out = render_on_stack(source, catalog_settings(), stack);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().kind, TemplateErrorKind::nesting_limit) << to_string(out.error());
        EXPECT_EQ(out.error().line, 1U);
    }
}

TEST(TemplateLimits, WorkBudgetEndsLoopsThatPrintNothing) {
    // A budget well below the loops' billions of steps: every step spent
    // before the limit is work the test repeats for nothing.
    TemplateSettings settings = catalog_settings();
    settings.max_work_steps = 10000;
    for (
        const std::string source : {
            "[% for i in range(100000) %][% for j in range(100000) %][% endfor %][% endfor %]",
            "[% for i in range(100000) %][% for j in range(100000) %][% if false %]x[% endif %][% endfor %][% endfor %]",
            "[% for i in range(100000) %][[ '' if i > 0 and (i + 1) > 1 and (i - 1) < i * 2 ]][% endfor %]",
        }) {
        SCOPED_TRACE(source);
        auto out = render_template(source, "t", json::object(), settings);
        ASSERT_FALSE(out);
        EXPECT_EQ(to_string(out.error()),
                  "work limit exceeded: rendering takes more than the limit of 10000 steps (in t, line 1)");
    }
    // Within the budget the same shape renders.
    auto out = render_template("[% for i in range(30) %][% for j in range(30) %][% endfor %][% endfor %]ok", "t",
                               json::object(), settings);
    ASSERT_TRUE(out) << to_string(out.error());
    EXPECT_EQ(*out, "ok");
}

// Every filter and function that makes or goes through many items charges
// the budget for them, and none makes a value past the size bound.
TEST(TemplateLimits, FiltersAndFunctionsChargeTheBoundsForTheirWork) {
    TemplateSettings settings = catalog_settings();
    settings.max_work_steps = 100000;
    settings.max_output_bytes = 16 << 20;
    struct Case {
        std::string source;
        TemplateErrorKind kind;
    };
    const std::vector<Case> cases{
        {"[% for i in range(1000) %][[ range(1000)|sort|length ]][% endfor %]", TemplateErrorKind::work_limit},
        {"[[ range(100000)|map('string')|groupby('0')|length ]]", TemplateErrorKind::work_limit},
        {"[% for i in range(1000) %][[ range(1000)|unique|list|length ]][% endfor %]", TemplateErrorKind::work_limit},
        {"[[ ('a ' * 100000)|wordwrap(3) ]]", TemplateErrorKind::work_limit},
        {"[[ range(100000)|pprint ]]", TemplateErrorKind::work_limit},
        {"[[ range(100000)|map('string')|join|wordcount ]][[ range(100000)|batch(1)|list|length ]]",
         TemplateErrorKind::work_limit},
        {"[[ lipsum(1000000) ]]", TemplateErrorKind::work_limit},
        {"[[ lipsum(1, false, 1, 100000000) ]]", TemplateErrorKind::work_limit},
        {"[[ 'x'|center(100000000000) ]]", TemplateErrorKind::size_limit},
        {"[[ [1]|batch(100000000000, 0)|list ]]", TemplateErrorKind::size_limit},
        {"[[ [1]|slice(100000000000)|list ]]", TemplateErrorKind::size_limit},
        {"[[ '%999999999999d'|format(1) ]]", TemplateErrorKind::size_limit},
        {"[[ '%.999999999999f'|format(1.5) ]]", TemplateErrorKind::size_limit},
        {"[[ '%-*s'|format(100000000000, 'x') ]]", TemplateErrorKind::size_limit},
        {"[[ ('x' * 100000)|truncate(10)|center(20000000) ]]", TemplateErrorKind::size_limit},
        // Going through long texts and copying large lists costs by their size.
        {"[% set big = 'x' * 1000000 %][% for i in range(10000) %][[ big|upper|length ]][% endfor %]",
         TemplateErrorKind::work_limit},
        {"[% set big = 'x' * 1000000 %][% for i in range(100000) %][% if big == big %][% endif %][% endfor %]",
         TemplateErrorKind::work_limit},
        {"[% set big = range(100000)|list %][% for i in range(10000) %][[ [big]|length ]][% endfor %]",
         TemplateErrorKind::work_limit},
        // Taking a text apart makes a value of every character: no more than
        // the size bound allows.
        {"[[ ('x' * 200000)|list|length ]]", TemplateErrorKind::size_limit},
        {"[% for c in 'x' * 200000 %][% endfor %]", TemplateErrorKind::size_limit},
        {"[[ 2 ** 1000000000000 ]]", TemplateErrorKind::invalid_operation},
    };
    for (const auto& [source, kind] : cases) {
        SCOPED_TRACE(source);
        EXPECT_EQ(failure_kind(source, settings), kind);
    }
}

// Small templates built to spend a rendering's bounds: each ends with the
// budget's or the size bound's error (or renders), never running on for
// minutes or holding many times the size bound. The bounds are a tenth and a
// sixteenth of the catalog's, so each case ends quickly; scripts/bench
// template_bench --hostile renders their kin under the catalog's own and
// shows the time and memory each takes.
TEST(TemplateLimits, HostileTemplatesEndWithinTheBounds) {
    TemplateSettings settings = catalog_settings();
    settings.max_work_steps = 1'000'000;
    settings.max_output_bytes = 4 << 20;
    const auto work = TemplateErrorKind::work_limit;
    const auto size = TemplateErrorKind::size_limit;
    struct Case {
        std::string source;
        std::optional<TemplateErrorKind> kind;  // nothing: it renders
    };
    const std::vector<Case> cases{
        // Long words cut into pieces, and lines, cost by what they make.
        {"[[ ('x' * 200000)|wordwrap(1, true)|length ]]", std::nullopt},
        {"[[ ('x' * 2000000)|wordwrap(1, true)|length ]]", work},
        {"[[ ('x y ' * 1000000)|wordwrap(3)|length ]]", work},
        {"[[ ('x' * 4000000)|wordwrap(3, true, 'abc')|length ]]", work},
        {"[[ ('x' * 1000000)|wordwrap(100000, true, 'abc' * 500000)|length ]]", size},
        // Copying lists and going through texts again and again.
        {"[% set l = [1] * 50000 %][% for i in range(1000) %][[ (l * 1)|length ]][% endfor %]", work},
        {"[% set l = range(10000)|map('string')|list %][% for i in range(200) %][[ l|unique|list|length ]]"
         "[% endfor %]",
         work},
        {"[% set s = 'ab ' * 40000 %][% for i in range(1000) %][[ s|title|length ]][% endfor %]", work},
        {"[% set s = 'ab ' * 40000 %][% for i in range(1000) %][[ s|upper|lower|length ]][% endfor %]", work},
        {"[% set l = range(20000)|map('string')|list %][% for i in range(100) %][[ l|sort|length ]][% endfor %]", work},
        {"[[ (range(10000)|map('string')|map('center', 200)|list)|sum(start='')|length ]]", work},
        {"[% for i in range(10000) %][% for j in range(10000) %][% endfor %][% endfor %]", work},
        // A path of many parts is a lookup a part, however few the items,
        // and its parts are values made.
        {"[[ range(30000)|map(attribute='.' * 10000, default=0)|list|length ]]", work},
        {"[[ range(30000)|groupby('.' * 10000, default=0)|length ]]", work},
        {"[[ [1]|map(attribute='.' * 1000000)|list|length ]]", size},
        {"[[ [1, 2]|sort(attribute=',' * 1000000)|length ]]", size},
        // Searching with a long pattern compares it at every place.
        {"[% set s = 'a' * 2000000 %][[ ('a' * 1000000 ~ 'b') in s ]]", work},
        {"[[ ('a' * 2000000)|replace('a' * 1000000 ~ 'b', 'c')|length ]]", work},
        {"[[ ('x' * 2000000)|trim('x' * 2000000)|length ]]", std::nullopt},
        {"[[ ('((((((((((' * 50000 ~ '))))))))))' * 50000)|urlize|length ]]", std::nullopt},
        // Values many times their parts' size are refused before they are made.
        {"[[ range(100000)|map('center', 1000)|join|length ]]", size},
        {"[[ ('<&>' * 1000000)|e|length ]]", size},
        {"[% set s = 'x' * 3000000 %][[ (s ~ s)|length ]]", size},
        {"[% set s = 'x' * 3000000 %][[ (s + s)|length ]]", size},
        {"[[ ([('x' * 1000)] * 100000)|length ]]", size},
        {"[% set ns = namespace(l=[]) %][% for i in range(100) %][% set ns.l = ns.l + ['x' * 1000000] %]"
         "[% endfor %]",
         work},
        {"[% set ns = namespace(l=1) %][% for i in range(60) %][% set ns.l = [ns.l, ns.l] %][% endfor %]", size},
        {"[% set ns = namespace(l=1) %][% for i in range(400) %][% set ns.l = [ns.l] %][% endfor %]"
         "[[ ([ns.l] * 100)|tojson(64)|length ]]",
         size},
        // An indent of any size, written no further than the size bound.
        {"[[ [1]|tojson(1000000)|length ]]", std::nullopt},
        {"[[ [1, 2]|tojson(1000000000000) ]]", size},
        {"[[ [1]|tojson(9223372036854775807) ]]", size},
        {"[% set ns = namespace(l=1) %][% for i in range(100) %][% set ns.l = [ns.l] %][% endfor %]"
         "[[ ns.l|tojson(1000000)|length ]]",
         size},
        {"[[ ('\x01' * 1000000)|list|string|length ]]", size},
        {"[[ (['\x01' * 1000000] * 3)|string|length ]]", size},
        {"[[ ('\n' * 3000000)|pprint|length ]]", size},
        {"[[ ('a\n' * 100000)|indent(100)|length ]]", size},
        {"[[ ('www.a.com ' * 400000)|urlize|length ]]", work},
        {"[[ ('www.a.com ' * 80000)|urlize|length ]]", size},
        {"[% macro m(n) %][[ 'x' * 100000 ]][[ m(n - 1) if n > 0 ]][% endmacro %][[ m(400)|length ]]", work},
        {"[% for i in range(100000) %][[ 'x' * 1000 ]][% endfor %]", size},
        // Texts taken apart or walked in place, not copied into a table of
        // their characters.
        {"[[ ('x' * 4000000)[::-1]|length ]]", work},
        {"[[ ('x' * 4000000)[1:]|length ]]", std::nullopt},
        {"[[ ('a ' * 500000)|striptags|length ]]", std::nullopt},
        // Nothing repeated any number of times is made at once.
        {"[[ '' * 9223372036854775807 ]][[ ([] * 9223372036854775807)|length ]]", std::nullopt},
        // Reading a long value again costs by what is read, however few the
        // calls, items or comparisons: each of these makes little and was
        // once charged a step or two a call.
        {"[% set l = ['x' * 3000000] %][% for i in range(3) %][% for x in l|unique %][% endfor %][% endfor %]", work},
        {"[% set l = ['x' * 3000] * 1000 %][% for i in range(30) %][[ l|max|length ]][% endfor %]", work},
        {"[% set l = ['x' * 3000] * 1000 %][% for i in range(30) %][[ l|sort(true)|first|length ]][% endfor %]", work},
        {"[% set r = (range(5000)|list) * 5 %][% set l = [r, r] %][% for i in range(1000) %][[ l|max|length ]]"
         "[% endfor %]",
         work},
        {"[% set s = 'x' * 3000000 %][% for i in range(2) %][[ s is upper ]][[ s is lower ]][% endfor %]", work},
        {"[% set s = '9' * 3000000 %][% for i in range(3) %][[ s|float ]][% endfor %]", work},
        {"[% set s = '9' * 3000000 ~ 'x' %][% for i in range(3) %][[ s|int(0) ]][% endfor %]", work},
        {"[% set s = 'x' * 3000000 %][% set m = {s: 1} %][% for i in range(1000) %][% if m[s] is defined %]"
         "[% endif %][% endfor %]",
         work},
        {"[% set s = 'x' * 3000000 %][% set m = {s: 1} %][% for i in range(1000) %][% if s in m %][% endif %]"
         "[% endfor %]",
         work},
        {"[% set s = 'x' * 3000000 %][% for i in range(10) %][[ s|pprint|length ]][% endfor %]", work},
        {"[% set l = ['x' * 1000] * 1000 %][% for i in range(100) %][[ l|tojson|length ]][% endfor %]", work},
        // A needle of 127 bytes compares as two passes of 64 bytes, not one.
        {"[% set h = 'a' * 2000000 %][% set n = 'a' * 126 ~ 'b' %][% for i in range(20) %][[ n in h ]][% endfor %]",
         work},
        {"[% set h = 'a' * 2000000 %][% for i in range(20) %][[ h|replace('a' * 126 ~ 'b', '')|length ]]"
         "[% endfor %]",
         work},
        // What a search finds is the same with the linear search.
        {"[% set h = 'ab' * 100000 ~ 'abc' %][[ ('ab' * 5 ~ 'c') in h ]][[ h|replace('ba', '')|length ]]",
         std::nullopt},
    };
    for (const auto& [source, kind] : cases) {
        SCOPED_TRACE(source);
        auto out = render_template(source, "<string>", json::object(), settings);
        if (!kind) {
            EXPECT_TRUE(out) << to_string(out.error());
            continue;
        }
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().kind, *kind) << to_string(out.error());
    }
}

// Renders with no names, while another thread requests the rendering's stop
// `delay` after it starts.
std::expected<std::string, TemplateError> render_stopped_after(const Template& compiled,
                                                               std::chrono::milliseconds delay) {
    std::stop_source stop;
    const std::jthread stopper([&stop, delay] {
        std::this_thread::sleep_for(delay);
        stop.request_stop();
    });
    return compiled.render(json::object(), stop.get_token());
}

// A rendering the budget would let run for hours ends when its caller asks,
// wherever the stop finds it, and says so with its place.
TEST(TemplateLimits, AStopFromAnotherThreadEndsARendering) {
    TemplateSettings settings = catalog_settings();
    settings.max_work_steps = std::numeric_limits<std::size_t>::max();
    const std::string hours =
        "[% for i in range(100000) %][% for j in range(100000) %][% if (i * j) is even %][% endif %][% endfor %][% endfor %]";
    auto compiled = Template::compile(hours, "long", settings);
    ASSERT_TRUE(compiled) << to_string(compiled.error());
    auto out = render_stopped_after(*compiled, std::chrono::milliseconds(50));
    ASSERT_FALSE(out);
    EXPECT_EQ(to_string(out.error()), "stopped: rendering was stopped (in long, line 1)");

    // A stop requested before the rendering starts ends it at its first step.
    std::stop_source stop;
    stop.request_stop();
    auto again = compiled->render(json::object(), stop.get_token());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, TemplateErrorKind::stopped);
}

// The time limit ends what the budget misjudges, with an error that names
// the limit; a stop still reads as a stop under it, and a rendering within
// it renders.
TEST(TemplateLimits, TheTimeLimitEndsARenderingTheBudgetAllows) {
    TemplateSettings settings = catalog_settings();
    settings.max_work_steps = std::numeric_limits<std::size_t>::max();
    settings.time_limit = std::chrono::milliseconds(100);
    const std::string hours = "[% for i in range(100000) %][% for j in range(100000) %][% endfor %][% endfor %]";
    auto out = render_template(hours, "long", json::object(), settings);
    ASSERT_FALSE(out);
    EXPECT_EQ(to_string(out.error()),
              "work limit exceeded: rendering takes more than the time limit of 100 ms (in long, line 1)");

    std::stop_source stop;
    stop.request_stop();
    auto stopped = render_template(hours, "long", json::object(), settings, stop.get_token());
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind, TemplateErrorKind::stopped);

    settings.time_limit = std::chrono::seconds(60);
    auto quick = render_template("[[ values.global.hostname ]]", "t", sample_context(), settings, stop.get_token());
    ASSERT_FALSE(quick) << "a stopped rendering does not render";
    auto rendered = render_template("[[ values.global.hostname ]]", "t", sample_context(), settings);
    ASSERT_TRUE(rendered) << to_string(rendered.error());
    EXPECT_EQ(*rendered, "example.org");
}

// A filter's loop over its input looks at the stop, which the time limit
// requests, at every item and every part of an attribute path, whatever the
// filter does with them: each of these, one filter call the budget would let
// run for minutes, ends with the time limit's error or the stop's.
TEST(TemplateLimits, FilterLoopsEndAtTheTimeLimitOrTheStop) {
    TemplateSettings settings = catalog_settings();
    settings.max_work_steps = std::numeric_limits<std::size_t>::max();
    const std::string filter_loops[] = {
        "[[ range(100000)|map(attribute='.' * 30000, default=0)|list|length ]]",
        "[[ range(100000)|groupby('.' * 30000, default=0)|length ]]",
        "[[ range(100000)|map('string')|select('in', 'x' * 10000000)|list|length ]]",
        "[[ range(100000)|map('string')|sum(start='x' * 10000000)|length ]]",
    };
    for (const std::string& source : filter_loops) {
        SCOPED_TRACE(source);
        auto compiled = Template::compile(source, "t", settings);
        ASSERT_TRUE(compiled) << to_string(compiled.error());
        auto stopped = render_stopped_after(*compiled, std::chrono::milliseconds(100));
        ASSERT_FALSE(stopped);
        EXPECT_EQ(to_string(stopped.error()), "stopped: rendering was stopped (in t, line 1)");

        TemplateSettings limited = settings;
        limited.time_limit = std::chrono::milliseconds(100);
        auto late = render_template(source, "t", json::object(), limited);
        ASSERT_FALSE(late);
        EXPECT_EQ(to_string(late.error()),
                  "work limit exceeded: rendering takes more than the time limit of 100 ms (in t, line 1)");
    }
}

// Macros, recursive loops and named blocks call no deeper than the nesting
// limit, and values a template builds nest no deeper either: printing or
// comparing them would otherwise exhaust the stack.
TEST(TemplateLimits, RecursionAndDeepValuesStopAtTheNestingLimit) {
    const TemplateSettings settings = catalog_settings();
    for (const std::string source : {
             "[% macro f(n) %][[ f(n + 1) ]][% endmacro %][[ f(0) ]]",
             "[% for x in [1] recursive %][[ loop([1]) ]][% endfor %]",
             "[% block b %][[ self.b() ]][% endblock %]",
             "[% set ns = namespace(v=[]) %][% for i in range(100000) %][% set ns.v = [ns.v] %][% endfor %]",
             "[% set ns = namespace(v=[]) %][% for i in range(100000) %][% set ns.v = dict(a=ns.v) %][% endfor %]",
             "[% set ns = namespace(v=[]) %][% for i in range(100000) %][% set ns.v = [ns.v]|batch(1)|list %]"
             "[% endfor %]",
         }) {
        SCOPED_TRACE(source);
        auto out = render_template(source, "<string>", json::object(), settings);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().kind, TemplateErrorKind::nesting_limit) << to_string(out.error());
    }
    // Calls within the limit, each from an expression within the limit, nest
    // both: the stack ends them cleanly, short of overflowing it.
    const std::string both = "[% macro f(n) %][% if n < 490 %][[ " + repeated("not ", 450) +
                             "f(n + 1) ]][% endif %][% endmacro %][[ f(1) ]]";
    auto out = render_template(both, "<string>", json::object(), settings);
    ASSERT_FALSE(out);
    EXPECT_EQ(to_string(out.error()),
              "nesting limit exceeded: calls and expressions nest deeper than the stack of the thread rendering the "
              "template allows (in <string>, line 1)");
    // 499 levels are within the limit, and fit a stack of half a default
    // thread's size.
    auto deepest = render_on_stack(
        "[% macro f(n) %][% if n < 499 %][[ f(n + 1) ]][% else %][[ n ]][% endif %][% endmacro %][[ f(1) ]]", settings,
        installer_tests::address_sanitized ? std::size_t{32} << 20 : std::size_t{4} << 20);
    ASSERT_TRUE(deepest) << to_string(deepest.error());
    EXPECT_EQ(*deepest, "499");
}

// Objects hold values that hold objects: a template can chain a namespace,
// a cycler, a joiner, a macro, a loop or a filter's sequence to the one
// before, hundreds of thousands of times within its budget. The chain goes
// when the rendering ends, or when the budget ends it, without a frame of
// the stack a link: 2,000 links go on a stack that 500 to 1,000 (as kinds
// and builds differ) released one inside the other overflowed.
TEST(TemplateLimits, ChainsOfObjectsGoWithoutExhaustingTheStack) {
    TemplateSettings settings = catalog_settings();
    settings.max_work_steps = std::numeric_limits<std::size_t>::max();
    const std::size_t stack = installer_tests::address_sanitized ? std::size_t{512} << 10 : std::size_t{64} << 10;
    const auto chain = [](const std::string& link) {
        return "[% set h = namespace(p=0) %][% for i in range(20) %][% for j in range(100) %]" + link +
               "[% endfor %][% endfor %][[ h.p is defined ]]";
    };
    for (const std::string link : {
             "[% set h.p = namespace(q=h.p) %]",
             "[% set h.p = cycler(h.p) %]",
             "[% set h.p = cycler(h.p).next %]",
             "[% set h.p = joiner(h.p) %]",
             "[% set previous = h.p %][% macro m() %][% endmacro %][% set h.p = m %]",
             "[% for k in [0] %][% if loop.changed(h.p) %][% set h.p = loop %][% endif %][% endfor %]",
             "[% set h.p = [0]|map('default', h.p, true) %]",
         }) {
        SCOPED_TRACE(link);
        auto out = render_on_stack(chain(link), settings, stack);
        ASSERT_TRUE(out) << to_string(out.error());
        EXPECT_EQ(*out, "true");
    }
    settings.max_work_steps = 20000;
    auto out = render_on_stack(chain("[% set h.p = namespace(q=h.p) %]"), settings, stack);
    ASSERT_FALSE(out);
    EXPECT_EQ(to_string(out.error()),
              "work limit exceeded: rendering takes more than the limit of 20000 steps (in <string>, line 1)");
    // A namespace set to itself, and a loop whose changed() was given the
    // loop, hold themselves: the rendering's end lets go of both, which the
    // sanitizer tree's leak check would report otherwise.
    auto cycles = render_template(
        "[% set ns = namespace() %][% set ns.me = ns %][% for x in [1] %][% if loop.changed(loop) %]c"
        "[% endif %][% endfor %]",
        "<string>", json::object(), catalog_settings());
    ASSERT_TRUE(cycles) << to_string(cycles.error());
    EXPECT_EQ(*cycles, "c");
}

// A long template with many tags is tokenized in one pass, not one pass per tag.
TEST(TemplateNesting, ManyTagsRender) {
    std::string source = repeated("a[[ 1 ]]", 100000) + repeated("[% if true %]b[% endif %]", 100000);
    auto out = render_template(source, "<string>", json::object(), catalog_settings());
    ASSERT_TRUE(out) << to_string(out.error());
    EXPECT_EQ(out->size(), 300000u);
}

// Where a catalog author's knowledge of Jinja would otherwise mislead: each
// case renders as Jinja renders it with our delimiters and print rules.
TEST(TemplateLikeJinja, WhitespaceLineEndsAndNumbers) {
    expect_renders({
        // A "-" strips only the data right before its tag, not across a comment.
        {"a\n[# c #][[- 1 ]]", "a\n1"},
        {"a \n[#- c #][[- 1 ]]", "a1"},
        {"[[ 1 -]]\n[# c #]\nb", "1\nb"},
        // Line ends of every system read as "\n", in text and in string literals.
        {"a\r\nb\rc\r\n", "a\nb\nc"},
        {"[[ 'x\r\ny' ]]", "x\ny"},
        {"[[ 'a\\r\\nb\\rc'|indent(2) ]]", "a\n  b\n  c"},
        {"[[ 'a\\n\\nb\\n'|indent(2) ]]|[[ 'a\\n\\nb'|indent(2, blank=true) ]]", "a\n\n  b\n|a\n  \n  b"},
        // Python's float floor division and remainder, signed zeros included.
        {"[[ 1 // 0.1 ]] [[ 1 % 0.1 ]] [[ -7 // 2.0 ]] [[ -7 % 2.0 ]] [[ 7.5 % -2 ]]",
         "9.0 0.09999999999999995 -4.0 1.0 -0.5"},
        {"[[ 0.0 % -1 ]] [[ -0.0 % 1 ]] [[ 0.0 // -1 ]] [[ -0.0 // 1 ]] [[ 0 // -1.0 ]]", "-0.0 0.0 -0.0 -0.0 -0.0"},
        // Integers and floats compare exactly.
        {"[[ 9007199254740993 == 9007199254740992.0 ]] [[ 9007199254740993 > 9007199254740992.0 ]]", "false true"},
        {"[[ big > 1.8446744073709552e19 ]] [[ big < 1.8446744073709552e19 ]] [[ 2 == 2.0 ]] [[ -1 < -0.5 ]]",
         "false true true true"},
        {"[[ (1e400 - 1e400) == (1e400 - 1e400) ]] [[ (1e400 - 1e400) < 1 ]] [[ 1 >= (1e400 - 1e400) ]]",
         "false false false"},
    });
}

// A value may hold megabytes: an error quoting a text from one quotes its
// start, escaped and marked as cut.
TEST(Template, ErrorsQuoteOutsideTextsCutShort) {
    json context = sample_context();
    context["long"] = std::string(100000, 'x');
    context["nines"] = std::string(100000, '9');
    context["spaced"] = {{std::string(100000, 'x') + " ", 1}};
    context["broken"] = std::string("a\n\x01") + "b" + std::string(100000, 'y');
    const std::string cut = std::string(48, 'x') + "\u2026";
    const std::string line = " (in <string>, line 1)";
    expect_fails(
        {
            {"[[ {}[long] ]]", "undefined value: the value has no item '" + cut + "'" + line},
            {"[[ n[long] ]]", "undefined value: 'n' is none, so it has no item '" + cut + "'" + line},
            {"[[ {}[[long]] ]]", "undefined value: the value has no item [\"" + std::string(46, 'x') + "\u2026" + line},
            {"[[ [{}]|map(attribute=long)|list ]]", "undefined value: an element has no item '" + cut + "'" + line},
            {"[[ [{}]|join(attribute=long) ]]",
             "undefined value: item 0 of the joined list has no attribute '" + cut + "'" + line},
            {"[[ {}|attr(long) ]]", "undefined value: a mapping has no attribute '" + cut +
                                        "' (the attr filter reads attributes, not the items of a mapping)" + line},
            {"[[ nines|int(0) ]]", "invalid operation: filter 'int' cannot hold '" + std::string(48, '9') +
                                       "\u2026' as an integer: integers are 64-bit" + line},
            {"[[ long|filesizeformat ]]",
             "invalid operation: filter 'filesizeformat' needs a number, not " + cut + line},
            {"[[ spaced|xmlattr ]]",
             "invalid operation: filter 'xmlattr' refuses the attribute name '" + cut + "'" + line},
            {"[[ 'x'|urlize(extra_schemes=[long]) ]]",
             "invalid operation: filter 'urlize' needs URI scheme prefixes such as 'ftp://', not " + cut + line},
            {"[[ [1]|map(long)|list ]]", "invalid operation: no filter named '" + cut + "'" + line},
            {"[[ [1]|map([long])|list ]]",
             "invalid operation: no filter named [\"" + std::string(46, 'x') + "\u2026" + line},
            {"[[ [1]|select(long)|list ]]", "invalid operation: no test named '" + cut + "'" + line},
            {"[[ [1]|map(attribute='a', **{long: 1})|list ]]",
             "invalid operation: filter 'map' has no parameter '" + cut + "' beside 'attribute'" + line},
            {"[[ 'a'|default(**{long: 1}) ]]",
             "invalid operation: filter 'default' has no parameter '" + cut + "'" + line},
            {"[[ ('%(' ~ long ~ ')s')|format(a=1) ]]",
             "invalid operation: the format's mapping has no key '" + cut + "'" + line},
            {"[[ ('%(' ~ long ~ ')s') % {} ]]",
             "invalid operation: the format's mapping has no key '" + cut + "'" + line},
            {"[% macro m() %][% endmacro %][[ m(**{long: 1}) ]]",
             "invalid operation: macro 'm' takes no keyword argument '" + cut + "'" + line},
            // Control characters are escaped.
            {"[[ {}[broken] ]]",
             "undefined value: the value has no item 'a\\n\\u{1}b" + std::string(44, 'y') + "\u2026'" + line},
        },
        context);
}

// The template's own string literals reach an error's subject as a value's
// text does: escaped, bidirectional controls too, and cut short.
TEST(Template, ErrorsQuoteTheTemplatesLiteralsEscaped) {
    json context = sample_context();
    context["d"] = {{"\x1b[2J\r\u202e", nullptr}, {std::string(200, 'x'), nullptr}};
    const std::string line = " (in <string>, line 1)";
    const std::string controls = "\\u{1b}[2J\\r" + base::sanitize_for_message("\u202e");
    expect_fails(
        {
            {"[[ d['\\x1b[2J\\r\\u202e'].y ]]",
             "undefined value: 'd['" + controls + "']' is none, so it has no attribute 'y'" + line},
            {"[% for x in d['\\x1b[2J\\r\\u202e'] %][% endfor %]",
             "invalid operation: 'd['" + controls + "']' is none and cannot be iterated" + line},
            {"[[ d['" + std::string(200, 'x') + "'].y ]]",
             "undefined value: 'd['" + std::string(93, 'x') + "\u2026' is none, so it has no attribute 'y'" + line},
        },
        context);
}

// A double's decimal expansion is finite: Python writes all of it however
// many places are asked for, then zeros.
TEST(TemplateLikeJinja, PercentFormatWritesEveryDigitOfAFloat) {
    const std::string exact_tenth = "0.1000000000000000055511151231257827021181583404541015625";
    expect_renders({
        {"[[ ('%.766f'|format(123.456))|length ]] [[ ('%.10000f'|format(1))|length ]] "
         "[[ ('%.1100f'|format(5e-324))|length ]]",
         "770 10002 1102"},
        {"[[ '%.1000f'|format(0.1) ]]", exact_tenth + std::string(945, '0')},
        {"[[ '%.900g'|format(0.1) ]]|[[ '%#.60g'|format(0.1) ]]", exact_tenth + "|" + exact_tenth + "00000"},
        {"[[ ('%.800e'|format(123.456))[-10:] ]] [[ ('%#.900g'|format(123.456))|length ]]", "000000e+02 901"},
        // Past the places any double has, the zeros are added before the
        // exponent, and %g keeps them only with '#'.
        {"[[ ('%.1500e'|format(123.456))[-10:] ]] [[ ('%#.1500g'|format(1e-300))|length ]] "
         "[[ ('%#.1500g'|format(123.456))|length ]] [[ ('%.1500g'|format(1e-300))|length ]]",
         "000000e+02 1506 1501 756"},
        // A width wider than the digits is filled after the sign; Python
        // fills infinity and NaN with zeros too.
        {"[[ ('%+0900.800f'|format(-0.0))[:4] ]] [[ ('%-900.800e'|format(1.5))|length ]]", "-000 900"},
        {"[[ '%010f|%-+6F|% 06e|%5g'|format(1e400, -1e400, 1e400 - 1e400, -(1e400 - 1e400)) ]]",
         "0000000inf|-INF  | 00nan|  nan"},
    });
}

// The desktop program lets GTK take LC_NUMERIC from the user's environment;
// the output must not take a decimal comma from it. Without an installed
// locale that has one, the test makes one from the system's locale sources.
TEST(TemplateLikeJinja, NumbersIgnoreTheProcessLocale) {
    struct Restore {
        std::string name = std::setlocale(LC_NUMERIC, nullptr);
        ~Restore() { std::setlocale(LC_NUMERIC, name.c_str()); }
    } restore;
    const auto comma_locale = [] {
        for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"})
            if (std::setlocale(LC_NUMERIC, name)) return true;
        return false;
    };
    std::optional<base::TempDir> made;
    if (!comma_locale()) {
        INSTALLER_REQUIRE(std::filesystem::exists("/usr/share/i18n/locales/de_DE"),
                          "no locale with a decimal comma is installed, and its source is missing: install the "
                          "Debian package locales");
        auto folder = base::TempDir::create_in_system_temp("locale");
        ASSERT_TRUE(folder) << folder.error().message();
        made.emplace(std::move(*folder));
        base::Command command;
        command.program = "localedef";
        command.args = {"-i", "de_DE", "-f", "UTF-8", (made->path() / "de_DE.UTF-8").string()};
        command.time_limit = std::chrono::seconds(120);
        auto output = base::real_process_runner().run(command);
        ASSERT_TRUE(output) << output.error().message();
        ::setenv("LOCPATH", made->path().c_str(), 1);
        const bool found = comma_locale();
        ::unsetenv("LOCPATH");
        ASSERT_TRUE(found) << "localedef made no usable locale: " << output->standard_error;
    }
    expect_renders({{"[[ '%.2f %e %g'|format(2.5, 2.5, 2.5) ]] [[ 2.675|round(2) ]] [[ 2.5 ]] [[ '2.5'|float ]]",
                     "2.50 2.500000e+00 2.5 2.67 2.5 2.5"}});
}

// Jinja gives an inline if without else, when its condition is false, its
// lenient undefined even under strict rules: empty and false, but never a
// value to look into.
TEST(TemplateLikeJinja, InlineIfWithoutElse) {
    expect_renders({
        {"<[[ 'a' if false ]]>", "<>"},
        {"[[ ('a' if false) is defined ]] [[ ('a' if false)|default('d') ]] [[ ('a' if false) ~ 'b' ]]", "false d b"},
        {"[% if ('a' if false) %]x[% else %]y[% endif %]", "y"},
        {"[[ (1 if false) is none ]] [[ (1 if false) == 1 ]] [[ (1 if false)|length ]] <[[ (1 if false)|string ]]>",
         "false false 0 <>"},
        {"[[ (1 if false) != 1 ]] [[ (1 if false) == (2 if false) ]] [[ (1 if false) is not none ]]", "true true true"},
        {"[[ (1 if false) is undefined ]] [[ (1 if false) is string ]] [[ (1 if false) is sequence ]]",
         "true false true"},
        {"[[ (1 if false) in list ]] [[ 1 in (1 if false) ]] [[ (1 if false) not in people[0] ]]", "false false true"},
        {"<[[ (1 if false)|upper ]][[ (1 if false)|trim ]][[ (1 if false)|join(',') ]]>", "<>"},
        {"[[ (1 if false)|replace('', 'x') ]] [[ 'ab'|replace((1 if false), '-') ]] [[ list|join((1 if false)) ]]",
         "x -a-b- 312"},
        {"[[ (1 if false) or 'x' ]] [[ 'x'|int((1 if false)) ]]| [[ '12'|int(base=(1 if false)) ]]", "x | 12"},
        {"[% for x in (1 if false) %]a[% else %]e[% endfor %]", "e"},
    });
    const std::string reason =
        "undefined value: the inline if has no else part and its condition is false (in <string>, line 1)";
    expect_fails({
        {"[[ ('a' if false) + 1 ]]", reason},
        {"[[ (people if false).name ]]", reason},
        {"[[ (1 if false)['a'] ]]", reason},
        {"[% if (1 if false).a %]x[% else %]y[% endif %]", reason},
        {"[[ (1 if false).a is defined ]]", reason},
        {"[[ (1 if false) < 1 ]]", reason},
        {"[[ (1 if false)|int ]]", reason},
        {"[[ (1 if false)|tojson ]]", reason},
        {"[[ 'a'|trim((1 if false)) ]]", reason},
        {"[[ (1 if false) == nope ]]", "undefined value: 'nope' is undefined (in <string>, line 1)"},
        {"[[ (1 if false) in text ]]",
         "invalid operation: 'in <string>' needs a string on the left, not an undefined value (in <string>, line 1)"},
        {"[[ (1 if false)|first ]]", "undefined value: the sequence passed to 'first' is empty (in <string>, line 1)"},
    });
}

TEST(TemplateLikeJinja, LiteralsAndFilters) {
    expect_renders({
        // String literals take Python's escapes; unknown ones stay as written.
        {"[[ '\\x41\\101\\x7e' ]]|[[ '\\a\\v\\q'|tojson ]]|[[ '\\U0001F600'|length ]]",
         "AA~|\"\\u0007\\u000b\\\\q\"|1"},
        // Integer literals with underscores and base prefixes, up to 2^64 - 1.
        {"[[ 1_000 ]] [[ 0x1F ]] [[ 0o17 ]] [[ 0b101 ]] [[ 1_0.5 ]] [[ 18446744073709551615 ]]",
         "1000 31 15 5 10.5 18446744073709551615"},
        {"[[ 1e400 ]] [[ -1e400 ]] [[ 1e-400 ]]", "inf -inf 0.0"},
        // A number, boolean or none as a mapping key stands for its text.
        {"[[ {1: 2} ]] [[ {1: 2}[1] ]] [[ {true: 1, none: 2} ]]", "{\"1\":2} 2 {\"null\":2,\"true\":1}"},
        // int and float read texts as Python's int() and float() do.
        {"[[ '4_2'|int ]] [[ ' -0x1F '|int(base=0) ]] [[ '0x1f'|int(base=16) ]] [[ '010'|int(base=0) ]]",
         "42 -31 31 10"},
        // An impossible base fails Python's int(text, base), which leaves the
        // text to float(), and false is the base 0.
        {"[[ 'abc'|int(base=1) ]] [[ '12'|int(base=1) ]] [[ '2.5'|int(base=37) ]] [[ '12'|int(base='16') ]]",
         "0 12 2 12"},
        {"[[ '0x1F'|int(base=false) ]] [[ '0x1F'|int(base=true) ]] [[ 'z'|int(base=36) ]] [[ '11'|int(0, 2) ]]",
         "31 0 35 3"},
        {"[[ 'nan'|int ]] [[ '1e3'|int ]] [[ 'x'|int(5) ]] [[ 'inf'|int ]] [[ '1e400'|int ]] [[ '_1'|int ]]",
         "0 1000 5 0 0 0"},
        {"[[ '1_0'|float ]] [[ ' 1e3 '|float ]] [[ 'inf'|float ]] [[ '_1'|float ]] [[ '1__0'|float ]]",
         "10.0 1000.0 inf 0.0 0.0"},
        {"[[ 18446744073709549568.0|int ]] [[ -9223372036854775808.0|int ]]",
         "18446744073709549568 -9223372036854775808"},
        // join and replace take any value as text.
        {"[[ [1, 2]|join(1) ]] [[ 'a1b1'|replace(1, 2) ]] [[ [1, 2]|join(none) ]]", "112 a2b2 1null2"},
        // Whitespace is Python's: no-break and ideographic spaces, NEL, 0x1c.
        {R"(|[[ '\u00a0x\u3000'|trim ]]|[[ '\x85\x1cy '|trim ]]|[[ ' 12\u00a0'|int ]]|)", "|x|y|12|"},
        // Names are Python identifiers in any script; int and float read
        // any script's digits.
        {"[% set caf\u00e9 = 'x' %][[ caf\u00e9 ]] [[ '\u0661\u0662'|int + 1 ]] [[ '\u0661.\u0665'|float ]]",
         "x 13 1.5"},
        // A closing bracket starts no word.
        {R"([[ 'a\u00a0b\u2003c-d(e)[f]{g}<h>i_j.k'|title ]])", "A\u00a0B\u2003C-D(E)[F]{G}<H>i_j.k"},
    });
    expect_fails({
        // Jinja gives a 301-digit integer; ours are 64-bit.
        {"[[ 1e300|int ]]",
         "invalid operation: filter 'int' cannot hold 1e+300 as an integer: integers are 64-bit (in <string>, line 1)"},
        {"[[ 1e400|int ]]",
         "invalid operation: filter 'int' cannot convert infinity to an integer (in <string>, line 1)"},
        {"[[ '\\x4' ]]", "syntax error: invalid \\x escape in string literal (in <string>, line 1)"},
        {"[[ 18446744073709551616 ]]",
         "syntax error: integer literal 18446744073709551616 is too large (in <string>, line 1)"},
    });
}
}  // namespace
}  // namespace installer_commons::platform::templating
