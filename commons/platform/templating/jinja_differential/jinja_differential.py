#!/usr/bin/python3
"""Renders a fixed table and a seeded random set of templates with our engine
(the render_lines program given as the first argument) and with Jinja2, and
fails on any difference. Jinja2 runs with our delimiters, strict undefined
values and a finalize that prints as ours does."""

import json
import random
import subprocess
import sys

import jinja2

SEED = 22
RANDOM_CASES = 1000

CONTEXT = {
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
}


def finalize(value):
    if value is True:
        return "true"
    if value is False:
        return "false"
    if value is None:
        return "null"
    if isinstance(value, (list, dict)):
        return json.dumps(value, separators=(",", ":"), ensure_ascii=False)
    return value


ENV = jinja2.Environment(
    variable_start_string="[[", variable_end_string="]]",
    block_start_string="[%", block_end_string="%]",
    comment_start_string="[#", comment_end_string="#]",
    undefined=jinja2.StrictUndefined, finalize=finalize, autoescape=False,
    keep_trailing_newline=False)


def jinja_render(source):
    try:
        return True, ENV.from_string(source).render(CONTEXT)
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
]

NAMES = ["a", "b", "f", "l", "s", "e", "t", "n", "w", "m.num", "m.k", "items[1].name", "l[0]", "w[2]"]
INT_OPS = ["+", "-", "*", "//", "%"]
COMPARE = ["==", "!=", "<", "<=", ">", ">="]
STRING_FILTERS = ["upper", "lower", "length", "trim", "title", "capitalize", "string"]


def number(rng):
    choice = rng.randrange(4)
    if choice == 0:
        return str(rng.randrange(-20, 21))
    if choice == 1:
        return rng.choice(["0.5", "1.25", "3.0", "-2.5", "0.1", "10.0", "1e3", "0.0"])
    return rng.choice(["a", "b", "f", "m.num", "l[1]", "l|length"])


def numeric(rng, depth):
    if depth <= 0 or rng.random() < 0.3:
        return number(rng)
    op = rng.choice(INT_OPS)
    return f"({numeric(rng, depth - 1)} {op} {numeric(rng, depth - 1)})"


def text(rng, depth):
    choice = rng.randrange(6)
    if depth <= 0 or choice == 0:
        return rng.choice(["s", "e", "'abc'", "\"q\"", "w[0]", "m.k", "items[0].name", "'Mixed Case'"])
    if choice == 1:
        return f"({text(rng, depth - 1)})|{rng.choice(STRING_FILTERS[:2] + STRING_FILTERS[3:])}"
    if choice == 2:
        return f"({text(rng, depth - 1)} ~ {rng.choice([text(rng, depth - 1), numeric(rng, 1)])})"
    if choice == 3:
        return f"({text(rng, depth - 1)})|replace({text(rng, 0)}, {text(rng, 0)})"
    if choice == 4:
        return f"{rng.choice(['w', 'l', '[1, 2]', '[]'])}|join({text(rng, 0)})"
    return f"({text(rng, depth - 1)} if {condition(rng, depth - 1)} else {text(rng, depth - 1)})"


def condition(rng, depth):
    choice = rng.randrange(5)
    if depth <= 0 or choice == 0:
        return rng.choice(["t", "not t", "n is none", "a is defined", "missing is defined", "l", "e", "a > b"])
    if choice == 1:
        return f"{numeric(rng, depth - 1)} {rng.choice(COMPARE)} {numeric(rng, depth - 1)}"
    if choice == 2:
        return f"({condition(rng, depth - 1)} {rng.choice(['and', 'or'])} {condition(rng, depth - 1)})"
    if choice == 3:
        return f"{text(rng, 0)} {rng.choice(['==', '!=', 'in'])} {text(rng, 0)}"
    return f"not ({condition(rng, depth - 1)})"


def expression(rng):
    return rng.choice([numeric, text, condition])(rng, 3)


def block(rng, depth):
    parts = []
    for _ in range(rng.randrange(1, 4)):
        choice = rng.randrange(6)
        dash_left = rng.choice(["", "", "-"])
        dash_right = rng.choice(["", "", "-"])
        if choice == 0 or depth <= 0:
            parts.append(rng.choice(["x", " ", "\n", "  y\n", "z: "]))
        elif choice == 1:
            parts.append(f"[[{dash_left} {expression(rng)} {dash_right}]]")
        elif choice == 2:
            parts.append(f"[%{dash_left} if {condition(rng, 2)} {dash_right}%]{block(rng, depth - 1)}"
                         f"[% else %]{block(rng, depth - 1)}[% endif %]")
        elif choice == 3:
            iterable = rng.choice(["l", "w", "items", "range(3)", "[]", "m.inner.deep"])
            parts.append(f"[% for v in {iterable} {dash_right}%]{block(rng, depth - 1)}[[ loop.index ]]"
                         f"[% else %]none[% endfor %]")
        elif choice == 4:
            parts.append(f"[# note #]{rng.choice(['', chr(10), ' '])}")
        else:
            parts.append(f"[[ v if v is defined else {text(rng, 1)} ]]")
    return "".join(parts)


def main():
    program = sys.argv[1]
    rng = random.Random(SEED)
    templates = TABLE + [block(rng, 3) for _ in range(RANDOM_CASES)]
    lines = "".join(json.dumps({"template": t, "context": CONTEXT}) + "\n" for t in templates)
    ours = subprocess.run([program], input=lines, capture_output=True, text=True, check=True, timeout=60)
    replies = [json.loads(line) for line in ours.stdout.splitlines()]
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
