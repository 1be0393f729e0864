// The language's standard filters, tests and global functions: each renders
// what Jinja renders (the differential test compares thousands of cases;
// these are the ones a reader checks by eye), and fails where Jinja fails,
// with a message that says why.

#include "commons/platform/templating/template.h"

#include "commons/platform/templating/template_test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace installer_commons::platform::templating {
namespace {

using nlohmann::json;
using namespace test_support;

// Jinja 3.1's default filters, tests and globals, each by name: a catalog
// may use any of them.
TEST(TemplateStandardSet, EveryNameOfTheStandardSetResolves) {
    // Aliases count as names of their own: d beside default, e beside escape, count beside length.
    const std::vector<std::string> filters{
        "abs",    "attr",       "batch",       "capitalize", "center",   "count",
        "d",      "default",    "dictsort",    "e",          "escape",   "filesizeformat",
        "first",  "float",      "forceescape", "format",     "groupby",  "indent",
        "int",    "items",      "join",        "last",       "length",   "list",
        "lower",  "map",        "max",         "min",        "pprint",   "random",
        "reject", "rejectattr", "replace",     "reverse",    "round",    "safe",
        "select", "selectattr", "slice",       "sort",       "string",   "striptags",
        "sum",    "title",      "tojson",      "trim",       "truncate", "unique",
        "upper",  "urlencode",  "urlize",      "wordcount",  "wordwrap", "xmlattr"};
    // Operator spellings such as '<=' are names too. They are looked up as quoted text below, and
    // the compile loop at the end covers the filters alone.
    const std::vector<std::string> tests{
        "!=",       "<",           "<=",          "==",      ">",       ">=",        "boolean",  "callable",
        "defined",  "divisibleby", "eq",          "equalto", "escaped", "even",      "false",    "filter",
        "float",    "ge",          "greaterthan", "gt",      "in",      "integer",   "iterable", "le",
        "lessthan", "lower",       "lt",          "mapping", "ne",      "none",      "number",   "odd",
        "sameas",   "sequence",    "string",      "test",    "true",    "undefined", "upper"};
    // The fixed counts catch a name lost or added while editing the lists, which the checks built
    // from those same lists could not notice.
    ASSERT_EQ(filters.size(), 54u);
    ASSERT_EQ(tests.size(), 39u);
    // All lookups go into one template without separators, so a single false anywhere makes the
    // whole output differ.
    std::string checks;
    for (const std::string& name : filters) checks += "[[ '" + name + "' is filter ]]";
    for (const std::string& name : tests) checks += "[[ '" + name + "' is test ]]";
    // Globals are looked up as plain variables, and an undefined one would not be callable.
    for (const char* name : {"range", "dict", "lipsum", "cycler", "joiner", "namespace"})
        checks += "[[ " + std::string(name) + " is callable ]]";
    // 54 filters, 39 tests and the 6 globals above make 99 times "true"; a global added to that
    // loop must raise the 6.
    expect_renders({{checks, repeated("true", filters.size() + tests.size() + 6)}});
    // Each name also compiles where it is written.
    for (const std::string& name : filters) {
        SCOPED_TRACE(name);
        // The use is compiled and not rendered, so x needs no value, and filters that need
        // arguments to run, such as batch, can be written without them.
        EXPECT_TRUE(Template::compile("[% if false %][[ x|" + name + " ]][% endif %]", "<string>", catalog_settings()));
    }
}

// Answers the engine used to get wrong.
TEST(TemplateStandardSet, MendedAnswers) {
    // 1e400 is past the largest double and becomes infinity, and infinity minus infinity is NaN.
    // Negating or multiplying can flip its sign bit, which must not show up as "-nan".
    expect_renders({
        // A default that is undefined itself is passed on to the next default.
        {"[[ missing|default(missing2)|default('z') ]]", "z"},
        // NaN prints as Python prints it, whatever its sign.
        {"[[ (1e400 - 1e400) ]] [[ -(1e400 - 1e400) ]] [[ (1e400 - 1e400) * -1 ]]", "nan nan nan"},
    });
    const std::string too_wide =
        "invalid operation: filter 'int' cannot hold {} as an integer: integers are 64-bit "
        "(in <string>, line 1)";
    // Works on a copy, since replace() changes the string and the pattern is needed for each case.
    // The caller passes the quotes along, because the message shows the text quoted.
    const auto wide = [&](const std::string& shown) {
        std::string message = too_wide;
        return message.replace(message.find("{}"), 2, shown);
    };
    // The first is one below -2^63. The second has 17 hexadecimal digits and equals 2^64, one
    // above the largest unsigned value. The third is -(2^64 - 1), far below the signed range
    // although its digits alone would fit.
    expect_fails({
        // Texts past 64 bits are errors, in any base, not wrong numbers.
        {"[[ '-9223372036854775809'|int ]]", wide("'-9223372036854775809'")},
        {"[[ '10000000000000000'|int(base=16) ]]", wide("'10000000000000000'")},
        {"[[ '-ffffffffffffffff'|int(base=16) ]]", wide("'-ffffffffffffffff'")},
    });
    // These are the two ends that still fit: -2^63 as a signed value and 2^64 - 1 as an unsigned
    // one.
    expect_renders({{"[[ '-9223372036854775808'|int ]] [[ 'ffffffffffffffff'|int(base=16) ]]",
                     "-9223372036854775808 18446744073709551615"}});
}

// Python's < orders numbers, texts and lists, and a list by its first item
// unequal to the other's: equal items of any kind are passed over, but two
// equal nones or mappings are no order at all. The sort filter orders by
// one-item lists, so equal nones sort there.
TEST(TemplateStandardSet, OnlyWhatPythonOrdersIsOrdered) {
    // Where no item differs, the lengths decide: 1 < 1 is false, 1 <= 1 is true, and [none] comes
    // before the longer [none, 1]. In [none, 1] < [none, 2] the nones are passed over and 1 < 2
    // decides. {'a': 1} equals {'a': 1.0}, so that pair is passed over as well. The min, dictsort
    // and groupby cases hold one entry each, which leaves nothing to compare.
    expect_renders({
        {"[[ [none] < [none] ]] [[ [none] <= [none] ]] [[ [none, 1] < [none, 2] ]] [[ [none] < [none, 1] ]]",
         "false true true true"},
        {"[[ [{'a': 1}] <= [{'a': 1.0}] ]] [[ [[none]] >= [[none]] ]] [[ [none, none]|sort ]] [[ [none]|min ]]",
         "true true [null,null] null"},
        {"[[ {'a': none}|dictsort(by='value') ]] [[ [{'k': none}]|groupby('k')|length ]]", "[[\"a\",null]] 1"},
    });
    // Puts the same kind on both sides, so it serves comparisons of two values of one kind.
    const auto unordered = [](const std::string& op, const std::string& kind) {
        return "invalid operation: '" + op + "' is not supported between " + kind + " and " + kind +
               " (in <string>, line 1)";
    };
    // The filters fail here because two entries must be compared, unlike the single entries above.
    // Both min and max report '<', and so does the test lt. In [1] < [none] the items 1 and none
    // are what has no order, yet the error names the two lists.
    expect_fails({
        {"[[ none < none ]]", unordered("<", "none")},
        {"[[ none >= none ]]", unordered(">=", "none")},
        {"[[ {'a': 1} <= {'a': 1.0} ]]", unordered("<=", "mapping")},
        {"[[ none is lt none ]]", unordered("<", "none")},
        {"[[ [none, none]|min ]]", unordered("<", "none")},
        {"[[ [{'a': 1}, {'a': 1}]|max ]]", unordered("<", "mapping")},
        {"[[ {'a': none, 'b': none}|dictsort(by='value') ]]", unordered("<", "none")},
        {"[[ [{'k': none}, {'k': none}]|groupby('k') ]]", unordered("<", "none")},
        {"[[ [1] < [none] ]]", "invalid operation: '<' is not supported between list and list (in <string>, line 1)"},
    });
}

// Python's int() and float() strip ASCII's whitespace (and the other
// spaces of Unicode), not the separators 0x1c to 0x1f that str.strip()
// takes, and read no "nan(...)"; NaN is unequal to itself, so unique keeps
// every one; tojson passes a text indent to json.dumps, which writes it as
// it is (and Jinja escapes it as the rest).
TEST(TemplateStandardSet, NumbersAndJsonAsPython) {
    // The doubled backslashes leave the escapes to the template's own string literals, where \x
    // takes exactly two digits: '\x1c7' is the character 0x1c followed by a 7. As 0x1c is not
    // stripped, int gives its default 0, and int(3) gives 3. In the unique case both NaNs stay,
    // while 1, 1.0 and true are equal and leave one, so 3 remain. An empty indent still breaks
    // lines, and an empty mapping stays {} on one line.
    expect_renders({
        {"[[ '\\x1c7'|int ]] [[ '7\\x1f'|int(3) ]] [[ '\\x1d7'|float ]] [[ '\\x1e7.5'|int ]]", "0 3 0.0 0"},
        {"[[ ' \\t7\\r\\n\\x0b\\x0c'|int ]] [[ '\\u00857\\u3000'|float ]] [[ '\\u00a0-2\\u2028'|int ]]", "7 7.0 -2"},
        {"[[ 'nan(1)'|float ]] [[ 'nan()'|float(2.5) ]] [[ 'nan(1)'|int ]] [[ '-NaN'|float ]] [[ 'inf'|float ]]",
         "0.0 2.5 0 nan inf"},
        {"[[ [(1e400 - 1e400), (1e400 - 1e400), 1, 1.0, true]|unique|list|length ]]", "3"},
        {"[[ {'a': 1, 'b': [2]}|tojson(indent='  ') ]]", "{\n  \"a\": 1,\n  \"b\": [\n    2\n  ]\n}"},
        {"[[ [1]|tojson(indent='') ]] [[ {}|tojson('ab') ]] [[ [[]]|tojson(indent='\\t') ]]", "[\n1\n] {} [\n\t[]\n]"},
        {"[[ [1]|tojson(indent='<&\\'>') ]]", "[\n\\u003c\\u0026\\u0027\\u003e1\n]"},
    });
    expect_fails({
        {"[[ '\\x1e7'|filesizeformat ]]",
         "invalid operation: filter 'filesizeformat' needs a number, not \\u{1e}7 (in <string>, line 1)"},
        {"[[ [1]|tojson(indent=2.5) ]]",
         "invalid operation: filter 'tojson' needs an integer or a string for 'indent', not float (in <string>, line "
         "1)"},
    });
}

// The case mappings work on whole characters, the widths below count characters, and the expected
// strings keep each padding space, so spaces in them matter.
TEST(TemplateStandardSet, TextFilters) {
    // capitalize gives the titlecase letter ǅ, but title gives the uppercase Ǆ and turns the
    // ligature into FI. Lowercase İ is an i and a combining dot, hence 2. Centring 'ab' in 7 puts
    // the odd space on the left. truncate(9) leaves 6 characters before the dots and goes back to
    // a whole word unless told to cut words. The 15 characters pass truncate(11) whole thanks to a
    // leeway of 5, and with leeway 0 they are cut. wordwrap(10) breaks after hyphens and splits
    // the 11 characters of "hyphenated-", which fit no line.
    expect_renders({
        // Case as Python maps it: full mappings, a final sigma, titlecase letters.
        {"[[ 'ß'|upper ]] [[ 'ΣΑΣ ΟΔΟΣ'|lower ]] [[ 'ǆemal'|capitalize ]] [[ 'ﬁne ǆx'|title ]] [[ 'İ'|lower|length ]]",
         "SS σας οδος ǅemal FIne Ǆx 2"},
        {"[[ 'abc'|center(7) ]]|[[ 'ab'|center(7) ]]|[[ 'abc'|center(2) ]]", "  abc  |   ab  |abc"},
        {"[[ 'foo bar baz qux'|truncate(9) ]] [[ 'foo bar baz qux'|truncate(9, true) ]] "
         "[[ 'foo bar baz qux'|truncate(11) ]] [[ 'foo bar baz qux'|truncate(11, false, '...', 0) ]]",
         "foo... foo ba... foo bar baz qux foo bar..."},
        {"[[ 'Lorem ipsum dolor sit amet, consectetur'|wordwrap(12, wrapstring='|') ]] "
         "[[ 'well-known-hyphenated-words'|wordwrap(10, wrapstring='|') ]]",
         "Lorem ipsum|dolor sit|amet,|consectetur well-|known-hyph|enated-|words"},
        {"[[ '%s, %s!'|format('Hello', 'World') ]] [[ '%(n)05.1f'|format(n=3.14159) ]] "
         "[[ '%-4s|%4s|%x'|format('a', 'b', 255) ]]",
         "Hello, World! 003.1 a   |   b|ff"},
        {"[[ 'one two  three'|wordcount ]]", "3"},
    });
}

TEST(TemplateStandardSet, NumberFilters) {
    // Halves go to the even neighbour: 2.5 gives 2.0 and 1250 gives 1200. 2.675 gives 2.67 because
    // the nearest double lies slightly below it. An integer stays an integer. YB is the largest
    // unit, so 1e30 shows as a million of them. The absolute value of -2^63 is 2^63, which fits
    // only as an unsigned integer.
    expect_renders({
        {"[[ 42.55|round ]] [[ 42.55|round(1, 'floor') ]] [[ 42.55|round(1, 'ceil') ]] [[ 2.675|round(2) ]] "
         "[[ 2.5|round ]] [[ 1250|round(-2) ]] [[ 42|round ]]",
         "43.0 42.5 42.6 2.67 2.0 1200 42"},
        {"[[ 1000|filesizeformat ]] [[ 1024|filesizeformat(true) ]] [[ 1|filesizeformat ]] [[ 999|filesizeformat ]] "
         "[[ 1500000|filesizeformat ]] [[ 1e30|filesizeformat ]]",
         "1.0 kB 1.0 KiB 1 Byte 999 Bytes 1.5 MB 1000000.0 YB"},
        {"[[ -5|abs ]] [[ -2.5|abs ]] [[ true|abs ]] [[ (-9223372036854775807 - 1)|abs ]]",
         "5 2.5 1 9223372036854775808"},
    });
    // round names the kind of the value it refuses, while filesizeformat shows the value itself,
    // here x.
    expect_fails({
        {"[[ 'x'|round ]]", "invalid operation: filter 'round' needs a number, not string (in <string>, line 1)"},
        {"[[ 1|round(method='up') ]]",
         "invalid operation: filter 'round' needs the method 'common', 'ceil' or 'floor' (in <string>, line 1)"},
        {"[[ 'x'|filesizeformat ]]",
         "invalid operation: filter 'filesizeformat' needs a number, not x (in <string>, line 1)"},
    });
}

TEST(TemplateStandardSet, MarkupFilters) {
    // The comma and the full stop after the addresses stay outside the links. xmlattr leaves out
    // the attribute that is none and starts with a space, so its result can follow a tag name
    // directly. urlencode keeps the slash and writes a space as %20 in a text, but as + in a
    // mapping, which becomes a query string. pprint sorts the keys and switches to double quotes
    // when the text holds a single one.
    expect_renders({
        {"[[ 'Go to http://example.org, or mail me@example.org.'|urlize ]]",
         "Go to <a href=\"http://example.org\" rel=\"noopener\">http://example.org</a>, or mail "
         "<a href=\"mailto:me@example.org\">me@example.org</a>."},
        {"[[ '<p>Hello <b>World</b></p> &amp; &copy; &#8364;'|striptags ]]", "Hello World & © €"},
        {"[[ {'class': 'a\"b', 'hidden': none, 'id': 1}|xmlattr ]]", " class=\"a&#34;b\" id=\"1\""},
        {"[[ 'a b/é'|urlencode ]] [[ {'n': 1, 'q': 'a b'}|urlencode ]]", "a%20b/%C3%A9 n=1&q=a+b"},
        // A text marked safe escapes what is added to it; ~ joins plain texts.
        {"[[ '<a & b>'|e ]] [[ ('<b>'|safe) + '<i>' ]] [[ ('<b>'|e) ~ '<i>' ]] [[ ('<'|e) is escaped ]]",
         "&lt;a &amp; b&gt; <b>&lt;i&gt; &lt;b&gt;<i> true"},
        {"[[ {'b': [1, 2], 'a': 'x'}|pprint ]] [[ none|pprint ]] [[ 'it\\'s'|pprint ]] [[ nope|pprint ]]",
         "{'a': 'x', 'b': [1, 2]} None \"it's\" Undefined"},
    });
    // A space would end the attribute name in the markup and start another attribute. The scheme
    // 'x' has no colon, so it is no prefix of a URI.
    expect_fails({
        {"[[ {'bad key': 1}|xmlattr ]]",
         "invalid operation: filter 'xmlattr' refuses the attribute name 'bad key' (in <string>, line 1)"},
        {"[[ 'x'|urlize(extra_schemes=['x']) ]]",
         "invalid operation: filter 'urlize' needs URI scheme prefixes such as 'ftp://', not x (in <string>, line 1)"},
    });
}

TEST(TemplateStandardSet, SequenceFilters) {
    // Letter case is ignored unless asked for: unique keeps the first spelling, and groupby puts x
    // and X in one group under "x". batch fills its last row with the 0 given, while slice deals 5
    // items into 2 columns as 3 and 2. The key '-' stands in for a missing attribute and sorts
    // before x. An empty list has no minimum, so min gives an undefined value. select without a
    // test keeps the true values and drops 0 and none. random is checked by membership, as its
    // pick varies.
    expect_renders({
        {"[[ [3, 1, 2]|sort ]] [[ ['b', 'A', 'a']|sort ]] [[ ['b', 'A', 'a']|sort(case_sensitive=true) ]] "
         "[[ people|sort(attribute='name', reverse=true)|map(attribute='name')|join(',') ]]",
         "[1,2,3] [\"A\",\"a\",\"b\"] [\"A\",\"a\",\"b\"] bob,ann"},
        {"[[ ['a', 'A', 'b', 1, 1.0, true]|unique|list ]] [[ ['a', 'A']|unique(true)|list ]]",
         "[\"a\",\"b\",1] [\"a\",\"A\"]"},
        {"[[ [1, 2, 3, 4, 5]|batch(2, 0)|list ]] [[ [1, 2, 3, 4, 5]|slice(2)|list ]] "
         "[[ {'a': 3, 'b': 2}|dictsort(by='value') ]] [[ {'a': 3, 'b': 2}|items|list ]]",
         "[[1,2],[3,4],[5,0]] [[1,2,3],[4,5]] [[\"b\",2],[\"a\",3]] [[\"a\",3],[\"b\",2]]"},
        {"[[ [{'c': 'x', 'n': 1}, {'c': 'X', 'n': 2}, {'c': 'y', 'n': 3}]|groupby('c') ]]",
         "[[\"x\",[{\"c\":\"x\",\"n\":1},{\"c\":\"X\",\"n\":2}]],[\"y\",[{\"c\":\"y\",\"n\":3}]]]"},
        {"[% for g in people|groupby('name') %][[ g.grouper ]]:[[ g.list|length ]][[ g[0] ]];[% endfor %] "
         "[% for key, group in [{'c': 'x'}, {'d': 1}]|groupby('c', default='-') %][[ key ]][% endfor %]",
         "ann:1ann;bob:1bob; -x"},
        {"[[ ['b', 'A']|min ]] [[ ['b', 'A']|max(case_sensitive=true) ]] [[ people|max(attribute='name') ]] "
         "[[ []|min is defined ]] [[ [1, 2.5]|sum(start=10) ]]",
         "A b {\"name\":\"bob\"} false 13.5"},
        {"[[ list|map('string')|join('-') ]] [[ people|map(attribute='name')|map('upper')|list ]] "
         "[[ people|map(attribute='age', default=18)|list ]]",
         "3-1-2 [\"ANN\",\"BOB\"] [18,18]"},
        {"[[ [1, 2, 3, 4]|select('even')|list ]] [[ [1, 2, 3, 4]|reject('divisibleby', 3)|list ]] "
         "[[ [1, 0, none, 'a']|select|list ]] [[ people|selectattr('name', 'eq', 'bob')|list ]] "
         "[[ people|rejectattr('name', 'in', ['bob'])|map(attribute='name')|first ]]",
         "[2,4] [1,2,4] [1,\"a\"] [{\"name\":\"bob\"}] ann"},
        {"[[ text|reverse ]] [[ list|reverse|list ]] [[ list|count ]] [[ 'ab'|list ]] [[ values.global|list ]] "
         "[[ list|random in list ]]",
         "dlroW olleH [2,1,3] 3 [\"a\",\"b\"] [\"hostname\",\"x\"] true"},
    });
}

// Where Jinja's filters give generators, ours give sequences that behave as
// they do: iterated once, never printed (Jinja would print an address).
TEST(TemplateStandardSet, FilterSequencesIterateOnce) {
    // first takes the 1, the first list takes 3 and 5, and nothing is left for the second. The in
    // operator reads "3" and "1", stops at the match and leaves "2". A sequence counts as true
    // even if it would yield nothing, as select('gt', 9) does here.
    expect_renders({
        {"[% set odd = [1, 2, 3, 5]|select('odd') %][[ odd|first ]]|[[ odd|list ]]|[[ odd|list ]]", "1|[3,5]|[]"},
        {"[% set g = list|map('string') %][[ '1' in g ]][[ g|list ]]", "true[\"2\"]"},
        {"[[ list|select('odd') is iterable ]] [[ list|select('odd') is sequence ]] [% if list|select('gt', 9) "
         "%]a generator is true[% endif %]",
         "true false a generator is true"},
    });
    // Passing such a sequence through list first is what gives it a printable value and a length.
    // In the last two cases the unknown name is an argument given as text, so it is map or select
    // that has to look it up.
    expect_fails({
        {"[[ list|map('string') ]]",
         "invalid operation: the value is the sequence of the 'map' filter and has no value to print or compute with "
         "(in <string>, line 1)"},
        {"[[ list|select('odd')|length ]]",
         "invalid operation: the sequence of the 'select' filter has no length (in <string>, line 1)"},
        {"[[ list|map('nosuch')|list ]]", "invalid operation: no filter named 'nosuch' (in <string>, line 1)"},
        {"[[ list|select('nosuch')|list ]]", "invalid operation: no test named 'nosuch' (in <string>, line 1)"},
    });
}

TEST(TemplateStandardSet, Tests) {
    // The conditional does not evaluate its first branch, so the modulo by zero does not happen.
    // '%s' is odd must be false: in Python, % on a text formats it, giving '2', which is not 1.
    // true counts as 1 and is odd. none is judged by its text None, whose capital N makes it not
    // lowercase. A joiner is called directly, whereas a cycler is used through its next().
    expect_renders({
        {"[[ 5 is divisibleby 0 if false else 'x' ]] [[ '%s' is odd ]] [[ 3.0 is odd ]] [[ true is odd ]]",
         "x false true true"},
        {"[[ none is lower ]] [[ 'ABC' is upper ]] [[ ('<'|e) is escaped ]] [[ joiner() is callable ]] "
         "[[ cycler(1) is callable ]] [[ range is sameas range ]]",
         "false true true true false true"},
    });
    // Here the division is evaluated and fails. The argument count leaves out the tested value, so
    // eq(1, 2) is given 2 arguments where 1 is allowed.
    expect_fails({
        {"[[ 5 is divisibleby 0 ]]", "invalid operation: modulo by zero (in <string>, line 1)"},
        {"[[ 1 is eq ]]", "invalid operation: test 'eq' needs the argument 'other' (in <string>, line 1)"},
        {"[[ 1 is eq(1, 2) ]]", "invalid operation: test 'eq' takes at most 1 argument, 2 given (in <string>, line 1)"},
        {"[[ [1] is filter ]]", "invalid operation: a list cannot name a filter or test (in <string>, line 1)"},
        {"[[ range is lower ]]", "invalid operation: test 'lower' cannot take a function (in <string>, line 1)"},
    });
}

TEST(TemplateStandardSet, Globals) {
    // The stop of a range is excluded, and true counts as 1. Assignments to a namespace outlive
    // the loop's scope, so the total reaches 3 + 1 + 2 = 6. The second next() brings the cycler
    // back to position 0, which is why current is odd again. A joiner gives an empty text on its
    // first call. The upper bound of lipsum is excluded, so 4 and 5 mean exactly 4 words: 3
    // paragraphs of 4 and 2 of 6 both make 12.
    expect_renders({
        {"[[ range(3)|list ]] [[ range(1, 9, 3)|list ]] [[ range(true)|list ]]", "[0,1,2] [1,4,7] [0]"},
        {"[[ dict(b=1, a=[2]) ]] [[ dict([['x', 1]], y=2) ]] [[ dict(values.global) ]]",
         "{\"a\":[2],\"b\":1} {\"x\":1,\"y\":2} {\"hostname\":\"example.org\",\"x\":1}"},
        {"[% set ns = namespace(total=0, seen=[]) %][% for x in list %][% set ns.total = ns.total + x %]"
         "[% set ns.seen = ns.seen + [x] %][% endfor %][[ ns.total ]] [[ ns.seen ]]",
         "6 [3,1,2]"},
        // Namespaces that hold themselves or each other end with the
        // rendering (the sanitizer tree reports a leak otherwise).
        {"[% set ns = namespace(n=1) %][% set ns.me = ns %][% set other = namespace(back=ns) %]"
         "[% set ns.other = other %][[ ns.me.me.n ]] [[ ns.other.back.n ]]",
         "1 1"},
        {"[% set c = cycler('odd', 'even') %][[ c.next() ]] [[ c.next() ]] [[ c.current ]] [[ c.pos ]]"
         "[% set _ = c.reset() %] [[ c.next() ]]",
         "odd even odd 0 odd"},
        {"[% set comma = joiner(', ') %][% for x in list %][[ comma() ]][[ x ]][% endfor %]", "3, 1, 2"},
        // lipsum draws its words; how many it writes is fixed by its bounds.
        {"[[ lipsum(3, false, 4, 5)|wordcount ]] [[ lipsum(2, true, 6, 7)|striptags|wordcount ]] "
         "[[ lipsum(1, true, 2, 3) is escaped ]] [[ lipsum(1, false, 2, 3)[-1] ]]",
         "12 12 true ."},
    });
    // With its upper bound excluded, lipsum has no word count to draw between 5 and 5. A namespace
    // can be read by attribute, as above, but not printed itself.
    expect_fails({
        {"[[ cycler() ]]", "invalid operation: cycler() needs at least one item (in <string>, line 1)"},
        {"[[ lipsum(1, false, 5, 5) ]]",
         "invalid operation: lipsum() needs min below max, not 5 and 5 (in <string>, line 1)"},
        {"[[ dict([[1, 2, 3]]) ]]",
         "invalid operation: dict() needs pairs of a key and a value, not 3 items (in <string>, line 1)"},
        {"[[ namespace(a=1) ]]",
         "invalid operation: the value is a namespace and has no value to print or compute with (in <string>, line 1)"},
    });
}

}  // namespace
}  // namespace installer_commons::platform::templating
