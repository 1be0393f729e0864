#!/usr/bin/python3
"""Renders a fixed table, seeded random templates and seeded sets of each
family of filters and expressions with our engine (the render_lines program
given as the first argument) and with Jinja2, and fails on any difference.
Jinja2 runs with our delimiters, strict undefined values and a finalize that
prints as ours does (lists and mappings as compact JSON in key order).

What the README lists as our differences stays out of the generated
templates: texts with cased letters outside ASCII never reach the case
filters, mapping literals are written in key order, integers stay 64-bit,
and booleans, none, lists and mappings are printed only directly, never
inside a text."""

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
    """A text expression; with `caseless`, one a case filter may take."""
    choice = rng.randrange(7)
    if depth <= 0 or choice == 0:
        pool = CASELESS_TEXTS if caseless else CASELESS_TEXTS + CASED_TEXTS
        return rng.choice(pool)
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


FAMILIES = [inline_if_family, int_family, tojson_family, indent_family, text_family, printing_family]


def main():
    program = sys.argv[1]
    rng = random.Random(SEED)
    templates = TABLE + [block(rng, 3) for _ in range(RANDOM_CASES)]
    for family in FAMILIES:
        templates += [family(rng) for _ in range(FAMILY_CASES)]
    lines = "".join(json.dumps({"template": t, "context": CONTEXT}) + "\n" for t in templates)
    ours = subprocess.run([program], input=lines, capture_output=True, text=True, check=True, timeout=120)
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
