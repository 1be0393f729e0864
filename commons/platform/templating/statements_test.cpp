// The language's statements beyond if and for: the loop object, loop
// filters and recursion, set and namespaces, with, macros and call blocks,
// filter and set blocks, raw, named blocks, print, and the "+" and "-"
// whitespace modifiers; each as Jinja renders it.

#include "commons/platform/templating/template.h"

#include "commons/platform/templating/template_test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace installer_commons::platform::templating {
namespace {

using nlohmann::json;
using namespace test_support;

TEST(TemplateStatements, LoopObject) {
    expect_renders({
        {"[% for x in ['a', 'b', 'c'] %][[ loop.index ]][[ loop.index0 ]][[ loop.revindex ]][[ loop.revindex0 ]]"
         "[[ loop.first ]][[ loop.last ]][[ loop.length ]] [% endfor %]",
         "1032truefalse3 2121falsefalse3 3210falsetrue3 "},
        // Before the first and after the last item there is nothing, and
        // `is defined` says so.
        {"[% for x in ['a', 'b', 'c'] %][[ loop.previtem|default('-') ]][[ loop.nextitem|default('-') ]]"
         "[[ loop.previtem is defined ]] [% endfor %]",
         "-bfalse actrue b-true "},
        {"[% for x in [1, 1, 2, 3, 3] %][[ loop.cycle('odd', 'even') ]]:[[ loop.changed(x) ]] [% endfor %]",
         "odd:true even:false odd:true even:true odd:false "},
        {"[% for x in [[1, [[2, []], [3, []]]], [4, []]] recursive %]<[[ x[0] ]]@[[ loop.depth ]]/[[ loop.depth0 ]]"
         "[[ loop(x[1]) if x[1] ]]>[% endfor %]",
         "<1@1/0<2@2/1><3@2/1>><4@1/0>"},
        // A loop filter leaves out items before the loop counts them.
        {"[% for x in list if x > 1 %][[ loop.index ]]/[[ loop.length ]]:[[ x ]] [% else %]none[% endfor %]|"
         "[% for x in list if x > 5 %]x[% else %]none[% endfor %]",
         "1/2:3 2/2:2 |none"},
        {"[% for key, value in values.global|dictsort %][[ key ]]=[[ value ]];[% endfor %] "
         "[% for (a, (b, c)) in [[1, [2, 3]]] %][[ a ]][[ b ]][[ c ]][% endfor %]",
         "hostname=example.org;x=1; 123"},
    });
    expect_fails({
        {"[% for x in list %][[ loop() ]][% endfor %]",
         "invalid operation: the loop is not recursive: mark it 'recursive' to call it (in <string>, line 1)"},
        {"[% for a, b in [[1, 2, 3]] %][% endfor %]",
         "invalid operation: 3 values to unpack into 2 names (in <string>, line 1)"},
        {"[% for x in list %][[ loop ]][% endfor %]",
         "invalid operation: 'loop' is a loop and has no value to print or compute with (in <string>, line 1)"},
    });
}

// Names set in a loop, a with block or a macro end with it; a namespace
// carries values out of a loop, as in Jinja.
TEST(TemplateStatements, SetAndScopes) {
    expect_renders({
        {"[% set x = 1 %][% for i in list %][% set x = i %][% endfor %][[ x ]] [% if true %][% set y = 2 %][% endif "
         "%][[ y ]]",
         "1 2"},
        {"[% for i in [1, 2] %][[ z|default('-') ]][% set z = i %][% endfor %]", "--"},
        {"[% set ns = namespace(last=none) %][% for i in list %][% set ns.last = i %][% endfor %][[ ns.last ]]", "2"},
        {"[% set a, b = 'xy' %][[ a ]][[ b ]] [% with a = 5, b = a %][[ a ]][[ b ]][% endwith %][[ a ]]", "xy 5xx"},
        {"[[ text ]][% set text = 'shadowed' %] [[ text ]]", "Hello World shadowed"},
    });
    expect_fails({
        {"[% set text.x = 1 %]",
         "invalid operation: 'text' is no namespace, so 'text.x' cannot be set (in <string>, line 1)"},
        {"[% set a, b = [1] %]", "invalid operation: 1 values to unpack into 2 names (in <string>, line 1)"},
    });
}

TEST(TemplateStatements, MacrosAndCallBlocks) {
    expect_renders({
        {"[% macro input(name, value='', type='text') %]<input type=\"[[ type ]]\" name=\"[[ name ]]\" "
         "value=\"[[ value|e ]]\">[% endmacro %][[ input('user') ]][[ input('pw', type='password') ]]",
         "<input type=\"text\" name=\"user\" value=\"\"><input type=\"password\" name=\"pw\" value=\"\">"},
        {"[% macro show() %][[ varargs|join(',') ]]/[[ kwargs|dictsort ]][% endmacro %][[ show(1, 2, k='v') ]]",
         "1,2/[[\"k\",\"v\"]]"},
        {"[% macro list_of(items) %]<ul>[% for i in items %]<li>[[ caller(i) ]]</li>[% endfor %]</ul>[% endmacro %]"
         "[% call(item) list_of(people) %][[ item.name|title ]][% endcall %]",
         "<ul><li>Ann</li><li>Bob</li></ul>"},
        {"[% macro f(n) %][[ n ]][% if n > 0 %],[[ f(n - 1) ]][% endif %][% endmacro %][[ f(3) ]] [[ f.name ]] "
         "[[ f.arguments ]]",
         "3,2,1,0 f [\"n\"]"},
        // A macro sees the template's names as they are when it is called,
        // and the loop variables around its definition.
        {"[% set x = 1 %][% macro m() %][[ x ]][% endmacro %][% set x = 2 %][[ m() ]] "
         "[% for i in [7] %][% macro n() %][[ i ]][% endmacro %][[ n() ]][% endfor %]",
         "2 7"},
    });
    expect_fails({
        {"[% macro m(a) %][[ a ]][% endmacro %][[ m() ]]",
         "undefined value: parameter 'a' was not provided (in <string>, line 1)"},
        {"[% macro m() %]x[% endmacro %][[ m(1) ]]",
         "invalid operation: macro 'm' takes not more than 0 arguments (in <string>, line 1)"},
        {"[% macro m() %]x[% endmacro %][[ m(k=1) ]]",
         "invalid operation: macro 'm' takes no keyword argument 'k' (in <string>, line 1)"},
        {"[% macro m(a) %]x[% endmacro %][[ m(1, a=2) ]]",
         "invalid operation: macro 'm' got more than one value for 'a' (in <string>, line 1)"},
        {"[% macro m() %][[ caller() ]][% endmacro %][[ m() ]]",
         "undefined value: macro 'm' was not called from a call block (in <string>, line 1)"},
    });
}

TEST(TemplateStatements, BlocksOfText) {
    expect_renders({
        {"[% filter upper %]hello [[ text ]][% endfilter %] [% set block | trim %]  padded  [% endset %][[ block ]]|",
         "HELLO HELLO WORLD padded|"},
        {"[% raw %][[ left ]] [% as %]is[% endraw %]", "[[ left ]] [% as %]is"},
        {"a  [%- raw -%]  x  [%- endraw -%]  b", "axb"},
        // A named block renders in place, and again through self.
        {"[% block header %]<h1>[[ text ]]</h1>[% endblock %][[ self.header() ]]",
         "<h1>Hello World</h1><h1>Hello World</h1>"},
        {"[% print text, 1 %]", "Hello World1"},
    });
    expect_fails({
        {"[% filter wordcount %]a b[% endfilter %]",
         "invalid operation: a filter block's filters must give a text, not an integer (in <string>, line 1)"},
        {"[% block b required %][% endblock %]",
         "invalid operation: block 'b' is required but nothing fills it (in <string>, line 1)"},
    });
}

// "+" keeps the whitespace a "-" would take, for every kind of tag; a
// variable tag ends with "]]" or "-]]" only.
TEST(TemplateStatements, WhitespaceModifiers) {
    expect_renders({
        {"a [%+ if true +%] b [%- endif +%] c [#+ x -#] d [[+ 1 ]]", "a  b c d 1"},
        {"a\n[%- if true %]b[% endif %]", "ab"},
        // Python's whitespace, no-break spaces included.
        {"a\u00a0[%- if true -%]\u3000b[% endif %]", "ab"},
        {"[[ 1 ]]\n[#- c #]", "1"},
    });
    expect_fails(
        {{"[[ 1 +]]", "syntax error: expected an expression, found the end of the print tag (in <string>, line 1)"}});
}

// Inside an autoescape block output is escaped, unless marked safe; what
// macros, callers, loops and set blocks give there is safe, as are join,
// replace, xmlattr and urlize where they escape; named blocks render as the
// top level does.
TEST(TemplateStatements, AutoescapeBlocks) {
    expect_renders({
        {"[% autoescape true %][[ '<b>' ]] [[ '<b>'|safe ]] [[ ('<i>'|safe) ~ text ]][% endautoescape %] [[ '<b>' ]]",
         "&lt;b&gt; <b> <i>Hello World <b>"},
        {"[% set s = '<' %][% autoescape true %][[ ['a', s]|map('safe')|join(s) ]] [[ ('a&b'|e)|replace('&', s) ]] "
         "[[ {'k': s}|xmlattr ]][% endautoescape %]",
         "a&lt;< a&lt;b  k=\"&lt;\""},
        // A macro written outside escapes nothing; called inside, what it gives is safe.
        {"[% macro m(x) %]<b>[[ x ]]</b>[% endmacro %][% autoescape true %][[ m('<') ]]"
         "[% set y %]<i>[[ '&' ]][% endset %][[ y ]][[ y is escaped ]][% block b %][[ '<' ]][% endblock %]"
         "[% endautoescape %][[ m('<') is escaped ]]",
         "<b><</b><i>&amp;true<false"},
        {"[% autoescape false %][[ '<' ]][% endautoescape %]", "<"},
    });
    expect_fails({{"[% autoescape values.x %][% endautoescape %]",
                   "syntax error: an autoescape block takes a constant, such as true or false (in <string>, line 1)"}});
}

// Tags that need a template loader parse, and fail only when rendered, as
// in Jinja without one.
TEST(TemplateStatements, TagsThisEngineCannotCarryOut) {
    expect_renders({{"[% if false %][% include 'x' %][% import 'y' as z %][% extends 'w' %][% endif %]ok", "ok"}});
    const std::string loads =
        " loads another template, and this engine renders one template without a loader (in "
        "<string>, line 1)";
    expect_fails({
        {"[% include 'x' ignore missing with context %]", "invalid operation: 'include'" + loads},
        {"[% extends 'base' %]", "invalid operation: 'extends'" + loads},
        {"[% from 'x' import a, b as c %]", "invalid operation: 'from'" + loads},
    });
}

}  // namespace
}  // namespace installer_commons::platform::templating
