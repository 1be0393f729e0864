#!/usr/bin/env python3
"""Writes the hostile catalog files of this folder, and with --large DIR the
two larger than a megabyte (a 3 MB key, a number of ten million digits) into
DIR, which the repository does not keep:

    bench/catalogs/make_catalogs.py             (rewrites the files here)
    bench/catalogs/make_catalogs.py --large DIR

Each file is a catalog as the bundle option names one; catalog_bench runs
them through loading, rendering and the transforms (scripts/bench
catalog_bench bench/catalogs/*.yaml).
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

MODULE = """bundles:
  - id: 6f1c2d3e-4b5a-4c6d-8e7f-901a2b3c4d5e
    name: Base
    version: "1.0"
    namespace: base
    description: d
    charts:
      - name: web
        version: 1.0.0
        uri: oci://registry.example.org/web
        value-providers:
          - id: platform-core
            transform:
              x: "{expression}"
"""


def shared_leaves(levels, leaf="1"):
    """A list of 2^levels leaves made of `levels` nodes shared level by level."""
    return "[" + leaf + "]" + ".map(v, [v, v])" * levels


def value_mapping(expression):
    return f"""bundles: []
value-providers:
  platform-core:
    mapping:
      x: "{expression}"
"""


def secret_mapping(expression):
    return f"""bundles: []
secret-providers:
  platform-core-smtp:
    secret:
      namespace: identity
      name: platform-core-smtp
      type: opaque
      mapping:
        x: "{expression}"
"""


def rendered(template):
    """A catalog whose one value is a template; YAML single quotes keep its
    backslashes for the template engine."""
    return "bundles: []\nvalues:\n  probe: '" + template.replace("'", "''") + "'\n"


def unknown_key(length):
    """A chart's value provider with a key no reference has, which the reader
    names."""
    return (MODULE.split("            transform:")[0] + '            ? "\\e[2J\\r\\u202e' + "k" * length +
            '"\n            : 1\n')


def ten(body):
    return "[1, 1, 1, 1, 1, 1, 1, 1, 1, 1].all(i, " + body + ")"


def files():
    text = "x" * 3000
    yield "alias-bomb-values.yaml", (
        "bundles: []\nvalues:\n"
        f"  s: &s '{text}'\n"
        "  a: &a [" + ", ".join(["*s"] * 99) + "]\n"
        "  b: &b [" + ", ".join(["*a"] * 99) + "]\n"
        "  c: [" + ", ".join(["*b"] * 99) + "]\n")
    big = "y" * 580_000
    yield "alias-bomb-megabyte.yaml", (
        "bundles: []\nvalues:\n"
        f"  s: &s '{big}'\n"
        "  a: [" + ",".join(["*s"] * 100_000) + "]\n")
    # The renderer's answer breaks out of the value's quotes into the
    # catalog's structure: nodes of two bytes each, as many as fit the
    # rendered catalog's bound.
    yield "rendered-tiny-nodes-flow.yaml", rendered(
        r'[[ "\"\n  y: [" ~ "a," * 3900000 ~ "a]\n  z: \"" ]]')
    yield "rendered-tiny-nodes-block.yaml", rendered(
        r'[[ "\"\n  y:" ~ "\n  - a" * 1300000 ~ "\n  z: \"" ]]')
    yield "rendered-tiny-nodes-map.yaml", rendered(
        r'[[ "\"\n  y: {" ]][% for i in range(600) %][% for j in range(600) %]k[[ i ]]_[[ j ]]: 1,'
        r'[% endfor %][% endfor %][[ "k: 1}\n  z: \"" ]]')
    yield "rendered-deep-flow.yaml", rendered(r'[[ "\"\n  y: " ~ "[" * 3000000 ~ "\n  z: \"" ]]')
    yield "render-uncharged-attribute.yaml", rendered(
        "[[ range(60000)|map(attribute='.' * 10000, default=0)|list|length ]]")
    endless = shared_leaves(80) + " == " + shared_leaves(80)
    yield "transform-shared-leaves.yaml", value_mapping(endless)
    yield "transform-shared-leaves-chart.yaml", MODULE.format(expression=endless)
    yield "transform-shared-leaves-secret.yaml", secret_mapping(endless)
    # "[ [" rather than "[[", which the template engine would take for a tag.
    yield "transform-shared-leaves-in.yaml", value_mapping(shared_leaves(80) + " in [ " + shared_leaves(80) + "]")
    yield "transform-shared-list-result.yaml", value_mapping(shared_leaves(30))
    # A text of a megabyte (doubled twenty times), shared by a list of a
    # thousand and twenty-four.
    megabyte = "['x']" + ".map(s, s + s)" * 20 + "[0]"
    yield "transform-shared-text-result.yaml", value_mapping(
        "[ " + megabyte + "].map(t, " + shared_leaves(10, "t") + ")")
    # RE2 refuses each of these after spending its compile.
    refused = "!'a'.matches('\\\\\\\\pL{1000}')"
    yield "transform-regex-refused.yaml", value_mapping(ten(ten(refused)))
    yield "transform-regex-nest.yaml", value_mapping(ten(ten(ten(ten(ten(refused))))))
    folded = "!'a'.matches('(?i)[\\\\\\\\pL\\\\\\\\pN]{1,50}b')"
    yield "transform-regex-case-fold.yaml", value_mapping(ten(ten(folded)))
    yield "transform-ordinary-mistake.yaml", value_mapping("data.adminUser.name")
    # Outside text in what the reader quotes: escape, carriage return and a
    # right-to-left override, under a key and in a number.
    # An explicit key ("? "): an implicit one may not pass 1024 characters.
    yield "key-megabyte.yaml", unknown_key(999_000)
    yield "number-megabyte.yaml", "bundles: []\nvalue-providers:\n  cluster-issuer:\n    mapping: " + "9" * 999_000 + "\n"
    # What lay between the readers in the installer's process before the
    # catalog's rendering went apart whole: the search for tags, the choice of
    # their stand-in, the YAML writer's escapes, the number of maps.
    for kilobytes in (128, 512):
        yield f"shelter-brackets-{kilobytes}k.yaml", rendered("[##]" * (kilobytes * 256))
    names = " ".join(f"tmpltag{i}" for i in range(190))
    yield "shelter-marker-names.yaml", (
        "bundles: []\nvalues:\n"
        f"  s: &s '{names}'\n"
        "  a: &a [" + ", ".join(["*s"] * 100) + "]\n"
        "  b: [" + ", ".join(["*a"] * 70) + "]\n")
    yield "writer-control-aliased.yaml", (
        "bundles: []\nvalues:\n"
        '  s: &s "' + "\\x01" * 500 + '"\n'
        "  a: &a [" + ", ".join(["*s"] * 170) + "]\n"
        "  b: [" + ", ".join(["*a"] * 170) + "]\n")
    yield "directives-tag-megabyte.yaml", "%TAG !n! !\n" * 90_000 + "---\nbundles: []\n"
    yield "rendered-directives.yaml", rendered(r'[[ "\"\n...\n" ~ "%TAG !n! !\n" * 120000 ~ "---\nz: \"" ]]')
    slow = ten(ten(ten(ten(ten(ten("i == 1"))))))
    yield "maps-many-slow.yaml", "bundles: []\nvalue-providers:\n" + "".join(
        f"  p{i}:\n    mapping:\n      x: \"{slow}\"\n" for i in range(251))
    yield "maps-many.yaml", "bundles: []\nvalue-providers:\n" + "".join(
        f"  p{i}: {{mapping: {{a: data.a}}}}\n" for i in range(20_000))


# ---- Answers of every shape ------------------------------------------------
# Catalogs whose rendering the renderer answers in a shape that a reader with
# callbacks, a second walk or a copy per level makes the installer pay for
# more than once: each as much of its shape as a file of under a megabyte
# holds, its template adding nothing.


def answer_values(values):
    return "bundles: []\nvalues:\n  x: " + values + "\n"


def answer_files():
    yield "answer-empty-maps.yaml", answer_values("[" + ",".join(["{}"] * 330_000) + "]")
    # Spaced, so that the start-up load's bound on nodes for a file of its
    # size (one a three bytes) takes them.
    yield "answer-lists-of-lists.yaml", answer_values("[" + ", ".join(["[[], []]"] * 95_000) + "]")
    yield "answer-wide-map.yaml", answer_values("{" + ", ".join(f"k{i}: 0" for i in range(90_000)) + "}")
    # Control characters, each a YAML escape of four bytes that the renderer
    # answers as a JSON escape of six.
    yield "answer-long-strings.yaml", answer_values(
        "[" + ", ".join(['"' + "\\x01" * 60_000 + '"'] * 4) + "]")
    # Nested as deep as a catalog's values may be, over and over.
    deep = "[ " * 120 + " ]" * 120
    yield "answer-deep-lists.yaml", answer_values("[" + ", ".join([deep] * 2_000) + "]")


def large():
    yield "key-3mb.yaml", unknown_key(3_000_000)
    yield "number-10m-digits.yaml", "bundles: []\nvalue-providers:\n  cluster-issuer:\n    mapping: " + "9" * 10_000_000 + "\n"


def write(folder, made):
    for name, text in made:
        with open(os.path.join(folder, name), "w", encoding="utf-8", newline="") as out:
            out.write(text)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--large":
        os.makedirs(sys.argv[2], exist_ok=True)
        write(sys.argv[2], large())
    elif len(sys.argv) == 1:
        write(HERE, files())
        write(HERE, answer_files())
    else:
        sys.exit(__doc__)
