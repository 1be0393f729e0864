#!/usr/bin/python3
"""Renders a fixed table, seeded random templates and seeded sets of each
family of filters, tests, globals and statements with our engine (the
render_lines program given as the first argument) and with Jinja2, and fails
on any difference. Jinja2 runs with our delimiters, strict undefined values
and a finalize that prints as ours does (lists, tuples and mappings as
compact JSON in key order).

What the README lists as our differences stays out of the generated
templates: mapping literals are written in key order, integers stay 64-bit,
booleans, none, lists and mappings are printed only directly, never inside a
text, the sequences of filters (Jinja's generators) are never printed
themselves, no value's Python methods are called, and sameas is not asked
about numbers and texts Python happens to share."""

import copy
import json
import random
import subprocess
import sys

import jinja2

SEED = 22
RANDOM_CASES = 1000
FAMILY_CASES = 300


def in_key_order(value):
    """Our mappings are in key order; Jinja's keep the order given."""
    if isinstance(value, dict):
        return {key: in_key_order(value[key]) for key in sorted(value)}
    if isinstance(value, list):
        return [in_key_order(element) for element in value]
    return value


CONTEXT = in_key_order({
    "a": 7,
    "b": -3,
    "f": 2.5,
    "s": "Hello World",
    "e": "",
    "t": True,
    "n": None,
    "l": [1, 2, 3],
    "w": ["x", "y", "z"],
    "m": {"k": "v", "num": 4, "inner": {"deep": [5, 6]}},
    "items": [{"name": "core", "on": True}, {"name": "mail", "on": False}],
    # Words split at hyphens and brackets, and closing brackets that do not.
    "h": "well-known x-ray (beta)[alpha]{gamma}<delta> co-op--x -lead trail- a_b.c/d 21st 'quoted'",
    # Every line end, blank lines and a final line end.
    "cr": "one\r\ntwo\rthree\n\nfour\r\n",
    # Outside ASCII but without case: CJK, symbols, Python's other spaces.
    "u": "日本-語 → ✓ ok\u00a0x\u3000y\u2028z\x85 end\u2003",
    # Cased letters outside ASCII (kept away from the case filters).
    "acc": "Grüße, señor – naïve ÀÉ",
    "html": "<a href='x'>&amp;</a>",
    "lt": "<",
    "amp": "&",
    "tags": {"app.kubernetes.io/name": "core", "tier": "back-end", "z": [1, {"y": None}]},
    "nums": {"one": 1, "two": 2.5, "big": 18446744073709551615, "neg": -9223372036854775808},
})


def finalize(value):
    if value is True:
        return "true"
    if value is False:
        return "false"
    if value is None:
        return "null"
    if isinstance(value, (list, tuple, dict)):
        return json.dumps(value, separators=(",", ":"), ensure_ascii=False, sort_keys=True)
    return value


ENV = jinja2.Environment(
    variable_start_string="[[", variable_end_string="]]",
    block_start_string="[%", block_end_string="%]",
    comment_start_string="[#", comment_end_string="#]",
    undefined=jinja2.StrictUndefined, finalize=finalize, autoescape=False,
    keep_trailing_newline=False)


def jinja_render(source):
    try:
        # A fresh copy each time: Jinja's indent filter extends a list given
        # to it in place ("s += newline"), which would leak into later cases.
        return True, ENV.from_string(source).render(copy.deepcopy(CONTEXT))
    except Exception as error:  # any failure counts as a failure on both sides
        return False, f"{type(error).__name__}: {error}"


TABLE = [
    "plain text",
    "[[ a + b ]] [[ a - b ]] [[ a * b ]] [[ a // b ]] [[ a % b ]] [[ a / 2 ]]",
    "[[ f * 2 ]] [[ f // 1 ]] [[ 1 // 0.1 ]] [[ 7.5 % 2 ]] [[ -7.5 % 2 ]] [[ 7 % -3 ]]",
    "[[ s|upper ]] [[ s|lower ]] [[ s|length ]] [[ w|join('-') ]] [[ l|join(', ') ]]",
    "[[ s|replace('o', '0') ]] [[ '  x '|trim ]] [[ '42'|int + 1 ]] [[ '4_2'|int ]] [[ '1.5'|float ]]",
    "[[ missing|default('d') ]] [[ e|default('d', true) ]] [[ n ]] [[ t ]] [[ not t ]]",
    "[[ l ]] [[ m.inner ]] [[ m['k'] ]] [[ m.inner.deep[1] ]] [[ items[0].name ]]",
    "[% for x in l %][[ loop.index ]]:[[ x ]][% if not loop.last %],[% endif %][% endfor %]",
    "[% for i in items %][% if i.on %][[ i.name ]][% else %]-[% endif %][% endfor %]",
    "a\n[# c #][[- 1 ]]",
    "a   [%- if t %] yes [% endif -%]   b",
    "[[ 'x' if t else 'y' ]][[ 'z' if n ]]|",
    "[[ '\\x41\\101\\u00e9' ]] [[ 1_000 ]] [[ 0x1F ]] [[ 0o17 ]] [[ 0b101 ]]",
    "[[ 9007199254740993 == 9007199254740992.0 ]] [[ 1 == 1.0 ]] [[ 'a' < 'b' ]]",
    "[[ {'a': 1, 'b': [1, 2]} ]] [[ [1, 'two', none, true] ]]",
    "[% for i in range(1, 10, 3) %][[ i ]][% endfor %] [[ l|first ]] [[ l|last ]]",
    "[[ s ~ a ~ f ]] [[ 'ab' * 3 ]] [[ l + [4] ]]",
    "[[ a is defined ]] [[ missing is defined ]] [[ n is none ]] [[ a is number ]] [[ s is string ]]",
    "line1\r\nline2\rline3\n",
    "[[ undefined_name ]]",
    "[[ a + s ]]",
    # The inline if without else: Jinja's lenient undefined.
    "[[ (1 if false) is none ]] [[ (1 if false) == 1 ]] [[ (1 if false)|length ]] <[[ (1 if false)|string ]]>",
    "[[ (m if false).k ]]",
    "[[ (1 if false)['a'] ]]",
    "[% if (1 if false).a %]y[% else %]n[% endif %]",
    "[[ 'abc'|int(base=1) ]] [[ '12'|int(base=1) ]] [[ '0x1F'|int(base=0) ]]",
    "[[ h|title ]]|[[ u|title ]]|[[ u|trim ]]|[[ cr|indent(2, true) ]]",
    "[[ tags ]] [[ nums ]] [[ tags|tojson ]] [[ acc|tojson(indent=2) ]]",
    "a\r\n[% if t %]\r\nb\r[% endif %]\r\n",
    # Python compares the float with the exact integer 1000**8 (or **9).
    "[[ 1e24|filesizeformat ]] [[ 1e27|filesizeformat ]] [[ 1e21|filesizeformat ]] [[ 1e30|filesizeformat ]]",
    "[[ 1e24|filesizeformat(true) ]] [[ 1208925819614629174706176.0|filesizeformat(true) ]]",
    # Only %% is a percent sign; a width, flag or key before it takes an argument.
    "[[ '%5%|'|format() ]]",
    "[[ '%5%|'|format(1) ]]",
    "[[ '%(a)%'|format(a=1) ]]",
    "[[ '%%|%-5s|'|format('x') ]]",
    "[[ m|tojson(-2) ]] [[ l|tojson(true) ]] [[ items|tojson(false) ]] [[ tags|tojson(70) ]]",
    # Every digit of a float, however many places are asked for.
    "[[ '%.766f|%.1100f|%.10000f|%.1000f'|format(123.456, 5e-324, 1, 0.1) ]]",
    "[[ '%.800e|%#.900g|%.1100g|%.800E|%#.0g'|format(123.456, 123.456, 5e-324, 1.7976931348623157e308, 0.5) ]]",
    "[[ '%+#0900.800f|%-900.800e|% 0600.400G|%0900.800f|%-+2000.1500f'|format(-0.0, -1.5, 1e300, 1e300, 0.1) ]]",
    "[[ '%010f|%-+8.900F|% 08e|%+05g|%.800f'|format(1e400, -1e400, 1e400 - 1e400, -(1e400 - 1e400), 1e400) ]]",
    # Long words cut into pieces, at hyphens when they may break.
    "[[ ('x' * 25)|wordwrap(4) ]]|[[ ('ab-' * 9)|wordwrap(5) ]]|[[ ('ab-' * 9)|wordwrap(5, true, '/', false) ]]",
    "[[ ('---' ~ 'x' * 9)|wordwrap(4) ]]|[[ 'a  \u00a0\u00a0  b'|wordwrap(2) ]]|[[ ('  ' * 9 ~ 'x')|wordwrap(3) ]]",
    "[[ h|wordwrap(6) ]]|[[ u|wordwrap(4, false) ]]|[[ cr|wordwrap(3, wrapstring='+') ]]",
    # Words cut into thousands of lines, across a text's lines.
    "[[ ('x' * 9001 ~ ' a-b\\n' ~ 'y' * 5 ~ '\\n' * 2 ~ 'z' * 8193)|wordwrap(2, true, '|') ]]",
    "[[ ('ab-' * 3000 ~ 'c' * 5000)|wordwrap(1) ]]|[[ ('x ' * 5000 ~ 'y' * 9000)|wordwrap(3, wrapstring='') ]]",
    "[[ 'a\\r'|indent(2) ]]|[[ 'a\\n'|indent(2) ]]|[[ ''|indent(2, true) ]]|[[ 'a\\r\\n\\n'|indent(2, blank=true) ]]",
    "[[ 'a\\u2028'|indent(2) ]]|[[ '\\r'|indent(1, true, true) ]]|[[ cr|indent(1, blank=true) ]]",
    # Python's < orders numbers, texts and lists only: equal items inside
    # two lists are passed over, but two equal nones or mappings have no order.
    "[[ [none] < [none] ]] [[ [none] <= [none] ]] [[ [none, 1] < [none, 2] ]] [[ [{'a': 1}] <= [{'a': 1.0}] ]]",
    "[[ [[none]] >= [[none]] ]] [[ [none, none]|sort ]] [[ [none]|min ]] [[ {'a': none}|dictsort(by='value') ]]",
    "[[ none < none ]]",
    "[[ {'a': 1} <= {'a': 1.0} ]]",
    "[[ [none, none]|min ]]",
    "[[ [{'a': 1}, {'a': 1}]|max ]]",
    "[[ {'a': none, 'b': none}|dictsort(by='value') ]]",
    "[[ [{'k': none}, {'k': none}]|groupby('k') ]]",
    "[[ [1] < [none] ]]",
    # A text indent is written as it is; what is special to HTML is escaped.
    "[[ m|tojson(indent='  ') ]] [[ tags|tojson(indent='') ]] [[ l|tojson(indent='\\t<&\\'') ]] [[ {}|tojson('ab') ]]",
    # int() and float() strip ASCII's whitespace, not 0x1c to 0x1f, and
    # know no "nan(...)"; NaN is unequal to itself, so unique keeps each.
    "[[ '\\x1c7'|int ]] [[ '7\\x1f'|float ]] [[ ' \\t7\\r\\n'|int ]] [[ '\\u00857\\u3000'|float ]] [[ '\\x1d7'|int(0, 0) ]]",
    "[[ 'nan(1)'|float ]] [[ 'nan(1)'|int ]] [[ '-NaN'|float ]] [[ 'nan()'|float(2.5) ]]",
    "[[ '\\x1e7'|filesizeformat ]]",
    "[[ [(1e400 - 1e400), (1e400 - 1e400), 1, 1.0, true]|unique|list|length ]]",
]

NAMES = ["a", "b", "f", "l", "s", "e", "t", "n", "w", "m.num", "m.k", "items[1].name", "l[0]", "w[2]"]
INT_OPS = ["+", "-", "*", "//", "%"]
COMPARE = ["==", "!=", "<", "<=", ">", ">="]
CASE_FILTERS = ["upper", "lower", "title", "capitalize"]
TEXT_FILTERS = CASE_FILTERS + ["length", "trim", "string"]
# Texts whose letters outside ASCII have no case, and those that have one.
CASELESS_TEXTS = ["s", "e", "'abc'", "\"q\"", "w[0]", "m.k", "items[0].name", "'Mixed Case'", "h", "u", "cr",
                  "html", "'x-y (z)'", "'\\r\\n a-b \\r'", "u[0]", "h[4]", "tags.tier"]
CASED_TEXTS = ["acc", "'Ärger-über'", "acc[1]"]


def number(rng):
    choice = rng.randrange(4)
    if choice == 0:
        return str(rng.randrange(-20, 21))
    if choice == 1:
        return rng.choice(["0.5", "1.25", "3.0", "-2.5", "0.1", "10.0", "1e3", "0.0"])
    return rng.choice(["a", "b", "f", "m.num", "l[1]", "l|length", "nums.one", "u|length"])


def numeric(rng, depth):
    if depth <= 0 or rng.random() < 0.3:
        return number(rng)
    op = rng.choice(INT_OPS)
    return f"({numeric(rng, depth - 1)} {op} {numeric(rng, depth - 1)})"


def text(rng, depth, caseless=False):
    """A text expression (the case filters take any: `caseless` is kept so
    that the seeded cases stay as they were)."""
    choice = rng.randrange(7)
    if depth <= 0 or choice == 0:
        return rng.choice(CASELESS_TEXTS + CASED_TEXTS)
    if choice == 1:
        name = rng.choice(TEXT_FILTERS)
        return f"({text(rng, depth - 1, caseless or name in CASE_FILTERS)})|{name}"
    if choice == 2:
        return f"({text(rng, depth - 1, caseless)} ~ {rng.choice([text(rng, depth - 1, caseless), numeric(rng, 1)])})"
    if choice == 3:
        return f"({text(rng, depth - 1, caseless)})|replace({text(rng, 0, caseless)}, {text(rng, 0, caseless)})"
    if choice == 4:
        return f"{rng.choice(['w', 'l', '[1, 2]', '[]', 'tags', 'u'])}|join({text(rng, 0, caseless)})"
    if choice == 5:
        chars = rng.choice(["", "'x'", "' -'", "'日 '"])
        return f"({text(rng, depth - 1, caseless)})|trim({chars})"
    return f"({text(rng, depth - 1, caseless)} if {condition(rng, depth - 1)} else {text(rng, depth - 1, caseless)})"


def condition(rng, depth):
    choice = rng.randrange(5)
    if depth <= 0 or choice == 0:
        return rng.choice(["t", "not t", "n is none", "a is defined", "missing is defined", "l", "e", "a > b",
                           "'k' in m", "'-' in h", "'→' in u"])
    if choice == 1:
        return f"{numeric(rng, depth - 1)} {rng.choice(COMPARE)} {numeric(rng, depth - 1)}"
    if choice == 2:
        return f"({condition(rng, depth - 1)} {rng.choice(['and', 'or'])} {condition(rng, depth - 1)})"
    if choice == 3:
        return f"{text(rng, 0)} {rng.choice(['==', '!=', 'in', '<'])} {text(rng, 0)}"
    return f"not ({condition(rng, depth - 1)})"


def expression(rng):
    return rng.choice([numeric, text, condition])(rng, 3)


def block(rng, depth):
    parts = []
    for _ in range(rng.randrange(1, 4)):
        choice = rng.randrange(7)
        dash_left = rng.choice(["", "", "-"])
        dash_right = rng.choice(["", "", "-"])
        if choice == 0 or depth <= 0:
            parts.append(rng.choice(["x", " ", "\n", "  y\n", "z: ", "\r\n", "\r", " \r\n  ", "é-\r"]))
        elif choice == 1:
            parts.append(f"[[{dash_left} {expression(rng)} {dash_right}]]")
        elif choice == 2:
            parts.append(f"[%{dash_left} if {condition(rng, 2)} {dash_right}%]{block(rng, depth - 1)}"
                         f"[% else %]{block(rng, depth - 1)}[% endif %]")
        elif choice == 3:
            iterable = rng.choice(["l", "w", "items", "range(3)", "[]", "m.inner.deep", "tags", "u", "'a-b'"])
            parts.append(f"[% for v in {iterable} {dash_right}%]{block(rng, depth - 1)}[[ loop.index ]]"
                         f"[% else %]none[% endfor %]")
        elif choice == 4:
            parts.append(f"[# note #]{rng.choice(['', chr(10), ' ', chr(13) + chr(10)])}")
        elif choice == 5:
            parts.append(f"[[ {inline_if_neighbour(rng)} ]]")
        else:
            parts.append(f"[[ v if v is defined else {text(rng, 1)} ]]")
    return "".join(parts)


# ---- families: each filter or construct with the inputs that exercise it ----

def inline_if(rng, values=("'x'", "1", "s", "'a-b'", "2.5", "e")):
    return f"({rng.choice(values)} if {condition(rng, 1)})"


def inline_if_neighbour(rng):
    """The inline if without else beside what may take its result. Lists,
    mappings and none print as Python writes them when Jinja turns them into
    text, so only structural neighbours get those."""
    subject = inline_if(rng)
    other = inline_if(rng)
    structure = inline_if(rng, ("m", "tags", "l", "w", "none", "1"))
    return rng.choice([
        f"{subject}", f"{subject} is none", f"{subject} is not none", f"{subject} is defined",
        f"{subject} is undefined", f"{subject} is sequence", f"{subject} is string", f"{subject} is mapping",
        f"{subject} is number", f"{subject} == 1", f"{subject} != 'x'", f"{subject} == {other}",
        f"{subject} < 2", f"{subject} in l", f"{subject} in s", f"{subject} in m", f"'k' in {subject}",
        f"1 in {subject}", f"{subject}|length", f"{subject}|string", f"{subject}|default('d')",
        f"{subject}|upper", f"{subject}|title", f"{subject}|trim", f"{subject}|join('-')", f"{subject}|first",
        f"{subject}|last", f"{subject}|int", f"{subject}|float", f"{subject}|tojson", f"{subject}|indent",
        f"{subject}|replace('', '+')", f"{subject}|capitalize", f"{subject} ~ 'z'", f"{subject} + 1",
        f"{subject} or 'o'", f"{subject} and 'a'", f"not {subject}", f"'abc'|replace({subject}, '-')",
        f"w|join({subject})", f"s|default({subject})", f"'7'|int({subject})", f"'12'|int(base={subject})",
        f"{subject}|length == 0", f"'y' if {subject} else 'n'",
        f"{structure}", f"{structure}.k", f"{structure}['k']", f"{structure}[0]", f"{structure}.k is defined",
        f"{structure} is none", f"{structure} is mapping", f"{structure} is sequence", f"{structure}|length",
        f"{structure} == {structure}", f"'k' in {structure}", f"1 in {structure}", f"{structure}|tojson",
        f"{structure}|first", f"{structure} in l", f"{structure} in m", f"{structure}|default(7)",
    ])


def inline_if_family(rng):
    subject = inline_if(rng, ("m", "'x'", "l", "1", "e", "tags"))
    return rng.choice([
        f"[[ {inline_if_neighbour(rng)} ]]",
        f"[% if {subject} %]T[% else %]F[% endif %]",
        f"[% if {subject}.k %]T[% else %]F[% endif %]",
        f"[% if {subject} is none %]N[% elif {subject} %]T[% else %]F[% endif %]",
        f"[% for x in {subject} %][[ x ]],[% else %]E[% endfor %]",
    ])


INT_TEXTS = ["'0x1F'", "'0b101'", "'0o17'", "' 12 '", "'1_000'", "'z'", "'ff'", "'2.5'", "'-7'", "'010'", "'1e3'",
             "'abc'", "''", "'+0x_1f'", "'\\u00a012\\u3000'", "'-0'", "'1__0'", "'_1'", "'0x'", "'Zz'", "'9' * 18",
             "' -3.9 '", "'nan'", "s", "e"]
# Left out: 'inf'|int, an error in the Jinja 3.1.2 of Debian 12 and the
# default in later releases, which ours follows.
INT_OTHERS = ["7", "-3", "2.9", "-2.5", "1e3", "true", "false", "none", "l", "m", "f", "nums.big", "nums.neg"]
BASES = ["0", "1", "2", "8", "10", "16", "36", "37", "-1", "true", "false", "none", "'16'", "2.5", "(1 if false)"]
DEFAULTS = ["5", "'d'", "none", "(1 if false)", "-1"]


def int_family(rng):
    value = rng.choice(INT_TEXTS * 2 + INT_OTHERS)
    base = rng.choice(BASES)
    default = rng.choice(DEFAULTS)
    arguments = rng.choice(["", f"(base={base})", f"({default}, {base})", f"({default})",
                            f"(default={default}, base={base})", f"(base={base}, default={default})"])
    return f"[[ {value}|int{arguments} ]]"


TOJSON_VALUES = ["m", "items", "l", "w", "s", "u", "acc", "html", "h", "cr", "n", "t", "f", "a", "b", "e", "tags",
                 "nums", "{'a': 'x', 'b': [1, {'c': none}]}", "[]", "{}", "[[], {}]", "'<>&\\''", "1.5", "-0.0",
                 "1e16", "0.1", "m.inner", "(1 if t)", "'\\x1c\\x7f\\u2028'", "'\\U0001F600'"]


def tojson_family(rng):
    value = rng.choice(TOJSON_VALUES)
    indent = rng.choice(["", "", "(0)", "(2)", "(indent=1)", "(none)", "(4)"])
    return rng.choice([f"[[ {value}|tojson{indent} ]]", f"[[ ({value}|tojson{indent})|length ]]"])


INDENT_TEXTS = ["cr", "'a\\nb\\n\\nc'", "'a\\r\\nb\\rc\\n'", "h", "u", "acc", "''", "'x\\n'", "'\\n'", "s",
                "'a\\x0bb\\x0cc\\x1cd\\x85e\\u2028f'", "7", "l", "m", "n", "t"]


def indent_family(rng):
    value = rng.choice(INDENT_TEXTS)
    width = rng.choice(["2", "0", "-1", "'> '", "'\\t'", "4"])
    first = rng.choice(["true", "false"])
    blank = rng.choice(["true", "false"])
    arguments = rng.choice(["", f"({width})", f"({width}, {first})", f"({width}, {first}, {blank})",
                            f"(width={width}, blank={blank})", f"(first={first})"])
    return f"[[ {value}|indent{arguments} ]]"


CHARS_G, CHARS_ED = "('G')", "('e d')"


def text_family(rng):
    subject = rng.choice(["h", "u", "'x-ray (a)[b]{c}<d> e-f'", "' -lead trail- '", "'a\\u00a0b\\u3000c'",
                          "cr", "html", "'\\x1cword\\x85word'", "'\\r\\nx-y\\r'"])
    name = rng.choice(["title", "capitalize", "upper", "lower", "trim", "length", "string", "first", "last"])
    tail = rng.choice(["", "|length", "|replace('-', '+')", "[1]", "[-1]"])
    return rng.choice([f"[[ ({subject})|{name}{tail} ]]",
                       f"[% for c in {subject} %][[ c|{name} ]][% endfor %]",
                       f"[[ {rng.choice(['acc', 'u', 'h'])}[{rng.randrange(-8, 8)}] ]]",
                       f"[[ {rng.choice(['acc', 'u', 'h'])}|replace({text(rng, 0)}, '·') ]]",
                       f"[[ {rng.choice(['acc', 'u', 'cr'])}|trim{rng.choice(['', CHARS_G, CHARS_ED])} ]]"])


def printing_family(rng):
    value = rng.choice(["m", "tags", "nums", "items", "m.inner", "{'a': 1, 'b': {'c': [true, none]}}",
                        "{'-': 'x', 'A': 1, 'a': 2}", "[m, l]", "(tags if t)", "{}", "[{}, []]",
                        "{'h': h, 'k': u}", "{'cr': cr}", "{'1': 2, 'b': 3}"])
    return rng.choice([f"[[ {value} ]]", f"x [[ {value} ]] y\r\n", f"[[ {value} if {condition(rng, 1)} ]]|",
                       f"[[ {value}|length ]] [[ {value} == {value} ]]"])



# ---- the standard set: the filters by group, the tests, the globals, the
# loop and the statements ----

# Texts for the text filters: every kind of case and space, no booleans or
# none (which print as ours inside a text), numbers that print alike.
TEXTS = CASELESS_TEXTS + CASED_TEXTS + ["'ß straße'", "'ΣΑΣ ΟΔΟΣ'", "'ǆemal ǉ'", "'İi Iı'", "'ﬁne ﬂow'", "7",
                                        "2.5", "'  padded\\t'", "'snake_case-and.dots'", "'x'"]
WIDTHS = ["0", "1", "5", "12", "-3", "40", "true"]


def text_filters_family(rng):
    subject = rng.choice(TEXTS)
    width = rng.choice(WIDTHS)
    case = rng.choice(["upper", "lower", "capitalize", "title", "string", "trim"])
    truncate = ", ".join([rng.choice(["3", "5", "9", "20", "255"]), rng.choice(["true", "false"]),
                          repr(rng.choice(["...", "..", "", ">"])), rng.choice(["0", "2", "none"])])
    wrap = rng.choice(["1", "3", "8", "15", "79", "0"]) + rng.choice(
        ["", ", false", ", true, '|'", ", true, none, false", ", break_on_hyphens=false"])
    replace = ", ".join([rng.choice(["'o'", "''", "' '", "'ß'", "'l'"]), rng.choice(["'0'", "''", "'--'"])])
    replace += rng.choice(["", ", 1", ", 0", ", -1"])
    chars = rng.choice(["'x '", "' '", "'Hd'", "none"])
    return rng.choice([
        f"[[ ({subject})|{case} ]]",
        f"[[ ({subject})|center({width}) ]]|",
        f"[[ ({subject})|center ]]|",
        f"[[ ({subject})|wordcount ]]",
        f"[[ ({subject})|truncate({truncate}) ]]",
        f"[[ ({subject})|truncate({rng.choice(['1', '2'])}) ]]",
        f"[[ ({subject})|wordwrap({wrap}) ]]",
        f"[[ ({subject})|replace({replace}) ]]",
        f"[[ ({subject})|trim({chars}) ]]",
        f"[[ ({subject}) is {rng.choice(['lower', 'upper'])} ]]",
    ])


NUMBERS = ["0", "1", "-1", "7", "-3", "2.5", "-2.5", "0.125", "2.675", "1e16", "-0.0", "1e300", "f", "a", "b",
           "true", "false", "nums.one", "nums.two", "nums.big", "nums.neg", "1e400", "-1e400", "(1e400 - 1e400)",
           "9007199254740993", "'12'", "'3.5'", "'x'", "none"]


def number_filters_family(rng):
    precision = rng.choice(["", "0", "1", "2", "-1", "-2", "3"])
    # Rounding the widest integers to tens can pass 64 bits.
    x = rng.choice([number for number in NUMBERS if "-" not in precision or number not in ("nums.big", "nums.neg")])
    method = rng.choice(["", "'common'", "'ceil'", "'floor'", "'up'"])
    arguments = ", ".join(part for part in (precision, method) if part)
    small = rng.choice(["0", "1", "2", "-2", "3", "5", "-5", "true", "false", "2.0", "0.5", "-1.5"])
    # A fractional power of a negative number is complex in Python.
    power = rng.choice(["0", "1", "2", "3", "10", "20", "-1", "-2", "true"] + (["0.5"] if "-" not in small else []))
    return rng.choice([
        f"[[ {x}|abs ]]",
        f"[[ {x}|round({arguments}) ]]",
        f"[[ {x}|float ]]",
        f"[[ {x}|filesizeformat{rng.choice(['', '(true)', '(binary=false)'])} ]]",
        f"[[ {small} ** {power} ]]",
        f"[[ {small} {rng.choice(['+', '-', '*', '/', '//', '%'])} {rng.choice(['true', 'false', '2', '0.5'])} ]]",
        f"[[ -{small} ]] [[ +{small} ]] [[ {small} == true ]] [[ {small} < true ]]",
        f"[[ ({x}|round({arguments}))|string|length ]]",
    ])


SEQUENCES = ["l", "w", "items", "[]", "[3, 1, 2, 1]", "['b', 'A', 'a', 'B', 'b']", "m", "tags", "nums", "'hello'",
             "''", "u", "[1, 2.5, -3, true]", "[[2, 1], [0], [], [2, 0]]", "range(7)", "m.inner.deep", "(1 if false)",
             "[none, none]", "[{'k': 'b', 'n': 2}, {'k': 'A', 'n': 1}, {'k': 'a', 'n': 3}]", "[1, 'a']",
             "['Ab', 'aB', 'ab', 'AB']", "acc", "[0.5, 1, 1.0, true, 2]"]


# Lists whose items print alike as texts: no booleans, none, lists or mappings.
JOINABLE = ["l", "w", "[]", "[3, 1, 2, 1]", "['b', 'A', 'a', 'B', 'b']", "m", "tags", "nums", "'hello'", "''", "u",
            "range(7)", "m.inner.deep", "(1 if false)", "['Ab', 'aB', 'ab', 'AB']", "acc", "[1, 2.5, -3]"]
RECORDS = ["items", "[{'k': 'b', 'n': 2}, {'k': 'A', 'n': 1}, {'k': 'a', 'n': 3}]", "[[2, 1], [0, 3]]"]


def sequence_filters_family(rng):
    seq = rng.choice(SEQUENCES)
    attribute = rng.choice(["", "attribute='k'", "attribute='n'", "attribute='name'", "attribute='0'", "attribute=1",
                            "attribute='k,n'"])
    case = rng.choice(["", "case_sensitive=true", "case_sensitive=false"])
    keyed = ", ".join(part for part in (case, attribute) if part)
    sort_arguments = ", ".join(part for part in (rng.choice(["", "reverse=true"]), case, attribute) if part)
    count = rng.choice(["1", "2", "3", "5", "0", "-1"])
    fill = rng.choice(["", ", 'x'", ", none", ", 0"])
    separator = rng.choice(["", "','", "' - '", "1"])
    join_arguments = ", ".join(part for part in (separator or ("''" if attribute else ""), attribute) if part)
    total = rng.choice(["", "start=10", "start=0.5", "attribute='n'", "attribute=0, start=1"])
    mapping = rng.choice(["m", "tags", "nums", "{}", "l", "{'b': 1, 'A': 2, 'a': 3}"])
    dictsort = rng.choice(["", "true", "false, 'value'", "reverse=true", "by='x'", "by='value', reverse=true"])
    grouping = rng.choice(["'k'", "'n'", "0", "'k', case_sensitive=true", "'x', default=1"])
    chosen = f"[[ {seq}|random in {seq} ]]" if seq not in ("m", "tags", "nums") else f"[[ {seq}|random ]]"
    joined = rng.choice(RECORDS if attribute else JOINABLE)
    return rng.choice([
        f"[[ {seq}|{rng.choice(['first', 'last', 'length', 'count', 'list', 'min', 'max', 'sum'])} ]]",
        f"[[ {seq}|reverse|list ]] [[ {seq}|reverse is string ]]",
        f"[[ {joined}|join({join_arguments}) ]]",
        f"[[ {seq}|sort({sort_arguments}) ]]",
        f"[[ {seq}|unique({keyed})|list ]]",
        f"[[ {seq}|{rng.choice(['min', 'max'])}({keyed}) ]]",
        f"[[ {seq}|sum({total}) ]]",
        f"[[ {seq}|batch({count}{fill})|list ]]",
        f"[[ {seq}|slice({count}{fill})|list ]]",
        chosen,
        f"[[ {mapping}|dictsort({dictsort}) ]]",
        f"[[ {rng.choice(['m', 'tags', '{}', 'l', 'nope', '(1 if false)'])}|items|list ]]",
        f"[[ {seq}|groupby({grouping}) ]]",
        f"[% for key, group in {seq}|groupby('k') %][[ key ]]:[[ group|map(attribute='n')|join(',') ]];"
        f"[% endfor %]",
        f"[% for g in {seq}|groupby('k') %][[ g.grouper ]]=[[ g.list|length ]][[ g[0] ]],[% endfor %]",
    ])


TEST_NAMES = ["odd", "even", "number", "string", "none", "defined", "undefined", "boolean", "integer", "float",
              "mapping", "sequence", "iterable", "callable", "lower", "upper", "true", "false", "escaped"]


def selection_filters_family(rng):
    seq = rng.choice(SEQUENCES + ["[1, 0, none, 'a', '', [], true]", "items", "[m, m.inner]"])
    mapped = rng.choice(["'upper'", "'string'", "'int'", "'float'", "'abs'", "'length'", "'default', 7",
                         "'default', 7, true", "'round', 1", "'first'", "'join', '-'", "'replace', 'a', 'o'",
                         "'trim'", "'nosuch'", "'sum'", "attribute='name'",
                         "attribute='k', default='?'", "attribute='inner.deep.1'", "attribute=0",
                         "attribute='name', other=1", ""])
    test = rng.choice([f"'{name}'" for name in TEST_NAMES] + ["'divisibleby', 2", "'eq', 2", "'==', 'a'", "'gt', 1",
                                                             "'<', 2", "'ne', 'a'", "'in', [1, 'a']", "'nosuch'", ""])
    attribute = rng.choice(["'name'", "'on'", "'k'", "'n'", "'nope'", "0"])
    attribute_test = attribute + (", " + test if test else "")
    name = rng.choice(["'k'", "'grouper'", "'nope'"])
    # Filters that make texts print their items: only items that print alike.
    textual = any(f"'{name}'" in mapped for name in ("upper", "string", "trim", "replace", "join", "default"))
    seq = rng.choice(JOINABLE) if textual else seq
    joined_map = mapped if textual else "'string'"
    return rng.choice([
        f"[[ {seq}|map({mapped})|list ]]",
        f"[[ {seq}|{rng.choice(['select', 'reject'])}({test})|list ]]",
        f"[[ {seq}|{rng.choice(['selectattr', 'rejectattr'])}({attribute_test})|list ]]",
        f"[[ {rng.choice(JOINABLE)}|map({joined_map})|join(',') ]]",
        f"[[ ({seq}|attr({name})) is defined ]]",
        f"[[ ({seq}|groupby('k')|first|attr('grouper')) ]]",
    ])


MARKUP_TEXTS = ["html", "'<a href=\"x\">T&amp;C</a>'", "'a < b & c > d'", "\"it's\"", "s", "u", "7",
                "'<!-- hidden --> <p>Para</p>  <br/> &lt;ok&gt; &#65;&#x42;&#0; &nbsp;x &copy &notin; &amp'",
                "'see http://x.com, www.example.org. or (https://a.b/c?q=1) and mail@host.org or <www.z.net>'",
                "'mailto:a@b.org ftp://files.net http://[::1] http://127.0.0.1:8080/x'",
                "'a.verylongdomainname.com/path/to/somewhere'"]
URLIZE_ARGUMENTS = ["", "(10)", "(5, true)", "(none, false, '_blank')", "(rel='me')", "(extra_schemes=['ftp://'])",
                    "(extra_schemes=['x'])"]
PPRINTED = ["m", "items", "tags", "nums", "h", "u", "cr", "l", "s", "html", "[h, h]", "{'a': [h, u]}", "nope",
            "(1 if false)", "2.5", "[]", "{}", "'<'|e"]


def markup_filters_family(rng):
    subject = rng.choice(MARKUP_TEXTS)
    mapping = rng.choice(["{'class': 'x\"y', 'id': 7}", "{'a': none, 'b': 'c'}", "{}", "{'bad key': 1}",
                          "{'data-x': '<>'}", "{'n': 2.5, 'u': u}"])
    encoded = rng.choice([mapping.replace("none", "''"), "[('a', 'b c'), ('d', 1)]", "'a b/c?d=é'", "7", "['ab']"])
    return rng.choice([
        f"[[ ({subject})|{rng.choice(['e', 'escape', 'forceescape', 'safe', 'striptags', 'urlencode'])} ]]",
        f"[[ ({subject})|{rng.choice(['e', 'safe', 'forceescape'])} is escaped ]] [[ ({subject}) is escaped ]]",
        f"[[ (({subject})|e)|e ]] [[ (({subject})|e)|forceescape ]] [[ (({subject})|safe)|striptags ]]",
        f"[[ ({subject})|e ~ '<' ]] [[ (({subject})|e) + '<' ]] [[ '<' + (({subject})|e) ]] [[ (({subject})|e) * 2 ]]",
        f"[[ (({subject})|e)|upper ]] [[ (({subject})|e)|upper is escaped ]] [[ (({subject})|e)|title is escaped ]]",
        f"[[ ({subject})|urlize{rng.choice(URLIZE_ARGUMENTS)} ]]",
        f"[[ {mapping}|xmlattr{rng.choice(['', '(false)'])} ]]",
        f"[[ {encoded}|urlencode ]]",
        f"[[ {rng.choice(PPRINTED)}|pprint ]]",
        f"[[ ({subject})|tojson is escaped ]] [[ ('%s'|safe)|format({subject}) ]] [[ (('%s'|e) % ({subject},)) ]]",
    ])


TEST_VALUES = ["0", "1", "2", "-3", "2.5", "3.0", "true", "false", "none", "''", "'abc'", "'ABC'", "'Ab'", "s",
               "l", "[]", "m", "{}", "nope", "(1 if false)", "'upper'", "'odd'", "'<'|e"]
# The engine's objects: Jinja's tests would read a Python object's description
# for lower and upper.
TEST_OBJECTS = ["range", "namespace()", "joiner()", "cycler(1)", "l|select('odd')", "lipsum"]


def tests_family(rng):
    negated = rng.choice(["", "not "])
    name = rng.choice(TEST_NAMES + ["filter", "test"])
    value = rng.choice(TEST_VALUES + ([] if name in ("lower", "upper") else TEST_OBJECTS))
    compared = rng.choice(["eq", "equalto", "ne", "lt", "lessthan", "le", "gt", "greaterthan", "ge", "in",
                           "divisibleby", "sameas"])
    # Python shares small numbers and one-letter texts, which sameas would see.
    others = ["l", "m", "none", "nope", "(1 if false)", "m.inner"]
    if compared != "sameas":
        others += ["1", "2", "'a'", "[1, 'abc', none]", "'abc'"]
    other = rng.choice(others)
    # The comparison tests under their operators' names, as select takes them.
    symbol = rng.choice(["==", "!=", "<", "<=", ">", ">="])
    return rng.choice([
        f"[[ l|select({symbol!r}, {other})|list ]] [[ [3, 1, 2]|reject({symbol!r}, 2)|list ]]",
        f"[[ {value} is {negated}{name} ]]",
        f"[[ {value} is {negated}{compared} {other} ]]",
        f"[[ {value} is {negated}{compared}({other}) ]]",
        f"[[ l|select({name!r})|list ]]",
        f"[% if {value} is {name} %]y[% else %]n[% endif %]",
    ])


def globals_family(rng):
    n, k = rng.randrange(0, 4), rng.randrange(1, 6)
    ranged = rng.choice(["5", "2, 9", "9, 2, -2", "0", "-3", "1, 10, 3", "true", "3, 1"])
    entries = rng.choice(["a=1, b=[2]", "", "m.inner", "[['x', 1], 'yz']", "tags, z=0", "l", "[[1, 2]]"])
    names = rng.choice(["a=1", "", "m.inner", "[['a', 2]]"])
    cycled = rng.choice(["1, 2, 3", "'a'", "", "l, m"])
    separator = rng.choice(["", "' | '", "0"])
    html = rng.choice(["true", "false"])
    function = rng.choice(["range", "dict", "namespace", "cycler", "joiner", "lipsum"])
    return rng.choice([
        f"[[ range({ranged})|list ]] [[ range({ranged})|length ]]",
        f"[[ dict({entries}) ]]",
        f"[% set ns = namespace({names}) %][% for x in l %][% set ns.a = ns.a|default(0) + x %][% endfor %][[ ns.a ]]",
        f"[% set c = cycler({cycled}) %][[ c.next() ]][[ c.next() ]][[ c.current ]][% set _ = c.reset() %]"
        f"[[ c.next() ]][[ c.pos ]]",
        f"[% set j = joiner({separator}) %][% for x in w %][[ j() ]][[ x ]][% endfor %]",
        f"[[ lipsum({n}, false, {k}, {k + 1})|wordcount ]] [[ lipsum({n}, true, {k}, {k + 1})|striptags|wordcount ]]",
        f"[[ lipsum({n}, {html}, {k}, {k + 1}) is escaped ]] [[ lipsum(1, min=3, max=3) ]]",
        f"[[ lipsum()|length > 100 ]] [[ {function} is callable ]]",
    ])


LOOP_ATTRIBUTES = ["index", "index0", "revindex", "revindex0", "first", "last", "length", "depth", "depth0",
                   "previtem|default('-')", "nextitem|default('-')", "previtem is defined", "nextitem is defined",
                   "cycle('x', 'y', 'z')", "changed(v)", "changed(v, loop.first)"]


def loop_family(rng):
    iterable = rng.choice(["l", "w", "items", "[]", "range(4)", "'ab'", "m", "[1, 1, 2, 2, 1]", "[[1, 'a'], [2, 'b']]"])
    shown = " ".join(f"[[ loop.{rng.choice(LOOP_ATTRIBUTES)} ]]" for _ in range(3))
    condition = rng.choice(["", " if v", " if v is number and v > 1", " if loop is undefined", " if v != 'a'"])
    pairs = rng.choice(["[[1, 2], [3, 4]]", "m|dictsort", "['xy', 'zw']", "[[1, 2, 3]]", "l"])
    return rng.choice([
        f"[% for v in {iterable}{condition} %]<[[ v ]]{shown}>[% else %]empty[% endfor %]",
        f"[% for a, b in {pairs} %][[ a ]]-[[ b ]];[% endfor %]",
        "[% for v in [[1, [2, [3]]], [4, []]] recursive %]([[ v[0] ]]@[[ loop.depth ]]/[[ loop.depth0 ]]"
        "[% if v[1] %][[ loop(v[1]) ]][% endif %])[% endfor %]",
        f"[% for v in {iterable} %][% for w in [1, 2] %][[ loop.index ]][[ loop.length ]][% endfor %]"
        f"[[ loop.index ]],[% endfor %]",
        f"[% for v in {iterable} %][[ loop() ]][% endfor %]",
        f"[% for v in {iterable} %][% set q = v %][% endfor %][[ q is defined ]]",
    ])


def statements_family(rng):
    mark = rng.choice(["-", "+", ""])
    close = rng.choice(["-", "+", ""])
    space = rng.choice([" ", "\n", "  \n\t", "\u00a0", ""])
    value = rng.choice(["1", "s", "(1, 2)", "l|sum", "[1] * 3"])
    unpacked = rng.choice(["1, 2", "l[:2]", "'xy'", "l", "m"])
    block_filters = rng.choice(["", " | upper", " | trim | title"])
    assignments = rng.choice(["x = 1", "x = a, y = x", "x, y = 1, 2", "a = 5, b = a"])
    filters = rng.choice(["upper", "trim|title", "replace('a', 'o')", "center(20)", "wordcount"])
    default = rng.choice(["2", "p", "s"])
    extras = rng.choice(["", "[[ varargs ]]", "[[ kwargs ]]", "[[ varargs ]][[ kwargs ]]"])
    call = rng.choice(["1", "1, 2", "1, 2, 3", "q=5, p=4", "1, z=3", "", "p=1, p=2"])
    signature = rng.choice(["(v)", "(v, w=2)", ""])
    listed = rng.choice(["l", "w", "[]"])
    scoped = rng.choice(["", " scoped"])
    printed = rng.choice(["s", "a, b", "l|length, 'x'"])
    loader = rng.choice(["include 'x'", "import 'x' as y", "extends 'x'", "from 'x' import y"])
    raw_close = close if close != "+" else ""
    variable_close = "-" if close == "-" else ""
    return rng.choice([
        f"a{space}[%{mark} set x = {value} {close}%]{space}[[ x ]]",
        f"[% set a, b = {unpacked} %][[ a ]][[ b ]]",
        f"[% set x{block_filters} %]{space}ab [[ s ]]{space}[% endset %][[ x ]]",
        f"[% with {assignments} %][[ x|default(0) ]][[ a ]][% endwith %][[ x is defined ]]",
        f"[% filter {filters} %]{space}a b[[ s ]]{space}[% endfilter %]",
        f"[% macro m(p, q={default}) %][[ p ]]-[[ q ]]{extras}[% endmacro %][[ m({call}) ]]",
        f"[% macro list(xs) %][% for x in xs %][[ caller(x) ]][% endfor %][% endmacro %]"
        f"[% call{signature} list({listed}) %]<[[ v|default('?') ]]>[% endcall %]",
        f"[% macro f(n) %][% if n > 0 %][[ n ]][[ f(n - 1) ]][% endif %][% endmacro %][[ f({rng.randrange(8)}) ]]",
        "[% macro m(a) %][[ a ]][% endmacro %][[ m.name ]] [[ m.arguments ]] [[ m.catch_varargs ]] [[ m(7) ]]",
        f"[%{mark} raw {raw_close}%]{space}[[ s ]] [% if %]{space}[%{mark} endraw {close}%]{space}x",
        f"[% block b{scoped} %]B[[ a ]][% endblock %]|[[ self.b() ]]",
        f"[% for a in [1] %][% block c{scoped} %][[ a ]][% endblock %][% endfor %]",
        f"[% print {printed} %]",
        f"a{space}[#{mark} note {close}#]{space}b{space}[[{mark} 1 {variable_close}]]{space}c",
        f"[% if {rng.choice(['false', 'true'])} %][% {loader} %][% endif %]ok",
        "[% set ns = namespace(n=0) %][% for i in range(3) %][% set ns.n = ns.n + i %][% set t = i %]"
        "[% endfor %][[ ns.n ]][[ t is defined ]]",
    ])


def autoescape_family(rng):
    """What changes inside an autoescape block: output, ~, join, replace,
    xmlattr, urlize, macros, callers, set and filter blocks, recursive loops
    and named blocks. Jinja folds expressions of constants while compiling,
    and folding drops the safe mark of a ~ and prints a folded list or
    boolean as Python writes it; so the cases take their values from the
    context, and print what a test answers through an if."""
    setting = rng.choice(["true", "false", "1", "''", "none"])
    text = rng.choice(["html", "lt", "amp", "s", "(lt|safe)", "(html|e)", "u"])
    other = rng.choice(["html", "lt", "amp", "s", "(lt|safe)", "(amp|e)"])
    # A list or mapping holds no safe mark here: only plain texts go into them.
    plain = rng.choice(["html", "lt", "amp", "s", "u"])
    joined = rng.choice(["w", "[lt, amp]", "l", "html|list", "w|map('e')", "[lt, amp]|map('safe')", "items"])
    separator = rng.choice(["lt", "(lt|safe)", "amp"])
    attribute = ", attribute='name'" if joined == "items" else ""
    safe = "[% if {} is escaped %]S[% else %]P[% endif %]"
    inner = rng.choice([
        f"[[ {text} ]] [[ {text} ~ {other} ]] [[ {other} ~ {text} ~ a ]] " + safe.format(f"({text} ~ {other})"),
        f"[[ {text}|replace({other}, {rng.choice(['amp', '(lt|safe)', 's'])}) ]] "
        + safe.format(f"({text}|replace({other}, amp))"),
        f"[[ {joined}|join({separator}{attribute}) ]] " + safe.format(f"({joined}|join({separator}{attribute}))"),
        f"[[ l ]] [[ m ]] [[ t ]] [[ n ]] [[ nums ]] [[ tags ]] [[ items ]]",
        f"[% macro m(x) %]<b>[[ x ]]</b>[% endmacro %][[ m({text}) ]] " + safe.format(f"m({text})"),
        f"[% set x %]<i>[[ {text} ]][% endset %][[ x ]]" + safe.format("x")
        + f"[% set y | upper %]<[[ {other} ]][% endset %][[ y ]]",
        f"[% filter {rng.choice(['upper', 'trim', 'e', 'striptags'])} %]<a>[[ {text} ]][% endfilter %]",
        f"[% for x in [[{plain}, [[{plain}, []]]]] recursive %][[ x[0] ]][[ loop(x[1]) ]]"
        + safe.format("loop(x[1])") + "[% endfor %]",
        f"[% block b %][[ {text} ]][% endblock %][[ self.b() ]]" + safe.format("self.b()"),
        "[% macro list(xs) %][% for x in xs %][[ caller(x) ]][% endfor %][% endmacro %]"
        f"[% call(v) list([{plain}, s]) %]<[[ v ]]>[% endcall %]",
        f"[% print {text}, {other} %][[ {text}|urlize ]]" + safe.format(f"({text}|urlize)"),
        f"[[ {{'a': {plain}}}|xmlattr ]]" + safe.format(f"({{'a': {plain}}}|xmlattr)"),
    ])
    outside = rng.choice(["", f"[% macro o() %]<[[ {other} ]]>[% endmacro %]"])
    after = "[[ o() ]]" + safe.format("o()") if outside else ""
    return f"{outside}[% autoescape {setting} %]{inner}{after}[% endautoescape %]{after}[[ {text} ]]"


FORMATS = ["'%s'", "'%s-%s'", "'%d'", "'%5.2f|%-6d|%+i'", "'%x %X %o %#x %#o'", "'%c'", "'%r'", "'%a'", "'%%%s'",
           "'%(a)s %(b)r'", "'%.3s|%10s|%-4s|'", "'%e %E %g %G'", "'%*d'", "'%.*f'", "'no fields'", "'%05d %+.1f'",
           "'% d'", "'%u %i'", "'%s %'", "'%z'"]
FORMAT_ARGUMENTS = ["1", "'a'", "(1, 2)", "('x', 'y')", "(3.14159,)", "(255, 255, 8, 255, 8)", "(65,)", "('é',)",
                    "(5, 42)", "(2, 3.14159)", "(1.5, 1.5, 1e-7, 123456789.0)", "()", "[1]", "2.5", "-7",
                    "(nope,)", "'abcdefgh'"]


def format_family(rng):
    fmt = rng.choice(FORMATS)
    arguments = rng.choice(FORMAT_ARGUMENTS)
    spread = arguments[1:-1].rstrip(",") if arguments.startswith("(") else arguments
    return rng.choice([
        f"[[ {fmt} % {arguments} ]]",
        f"[[ {fmt}|format({spread}) ]]",
        f"[[ '%(a)s %(b)r'|format(a=1, b={rng.choice(['2', 'none', 's', 'l', 'nope'])}) ]]",
        f"[[ ({fmt}|safe) % {arguments} ]] [[ (({fmt}|safe) % {arguments}) is escaped ]]",
    ])


# Pieces of texts to wrap: mostly ASCII, which is wrapped by the byte, with
# words longer than the widths, hyphens between letters, digits and
# underscores, em-dashes, 0x1f (a space to strip() but not to textwrap) and
# now and then a line break or a character beyond ASCII.
WRAP_PIECES = ["ab", "a", "_x", "12", "-", "--", "---", " ", "  ", "\t", "\x1f", ".", "!", "co-op", "a-b-c-d-e-f",
               "x--y", "1-2", "_-_", "!--a", "\n", "\r\n", "\x1c", "é", "\u00a0", "\u2014", "-é-"]


def literal(text):
    return "'" + "".join(c if " " <= c <= "~" and c not in "'\\[]" else f"\\u{ord(c):04x}" for c in text) + "'"


def wordwrap_family(rng):
    pieces = []
    for _ in range(rng.randrange(1, 12)):
        if rng.random() < 0.25:
            pieces.append(rng.choice(["x", "ab", "a-b", "x-", " y"]) * rng.randrange(3, 15))
        else:
            pieces.append(rng.choice(WRAP_PIECES[:20] if rng.random() < 0.8 else WRAP_PIECES))
    width = rng.choice(["1", "2", "3", "4", "5", "7", "10", "79"])
    options = rng.choice(["", ", false", ", true, '|'", ", true, none, false", ", false, '<>', false",
                          ", break_on_hyphens=false"])
    return f"[[ {literal(''.join(pieces))}|wordwrap({width}{options}) ]]"


FAMILIES = [inline_if_family, int_family, tojson_family, indent_family, text_family, printing_family,
            text_filters_family, number_filters_family, sequence_filters_family, selection_filters_family,
            markup_filters_family, tests_family, globals_family, loop_family, statements_family, format_family,
            autoescape_family, wordwrap_family]


def main():
    program = sys.argv[1]
    rng = random.Random(SEED)
    templates = TABLE + [block(rng, 3) for _ in range(RANDOM_CASES)]
    for family in FAMILIES:
        templates += [family(rng) for _ in range(FAMILY_CASES)]
    lines = "".join(json.dumps({"template": t, "context": CONTEXT}) + "\n" for t in templates)
    ours = subprocess.run([program], input=lines, capture_output=True, text=True, timeout=120)
    if ours.returncode != 0:
        # A sanitizer's report, or what else ended the program, is in its errors.
        print(f"render_lines ended with status {ours.returncode}:\n{ours.stderr[-20000:]}", file=sys.stderr)
        return 1
    # Split at "\n" alone: a reply may hold U+2028 or NEL raw, where splitlines() would cut.
    replies = [json.loads(line) for line in ours.stdout.split("\n") if line]
    if len(replies) != len(templates):
        print(f"render_lines answered {len(replies)} of {len(templates)} templates", file=sys.stderr)
        return 1
    differences = 0
    for template, reply in zip(templates, replies):
        ok, out = jinja_render(template)
        ours_out = reply["out"] if reply["ok"] else reply["error"]
        if ok != reply["ok"] or (ok and out != ours_out):
            differences += 1
            if differences <= 20:
                print(f"template: {template!r}\n  jinja2: {ok} {out!r}\n  ours:   {reply['ok']} {ours_out!r}")
    print(f"{len(templates)} templates, {differences} differences")
    return 1 if differences else 0


if __name__ == "__main__":
    sys.exit(main())
