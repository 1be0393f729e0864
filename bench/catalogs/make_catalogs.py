#!/usr/bin/env python3
"""Writes the hostile catalog files of this folder, and with --large DIR the
two larger than a megabyte (a 3 MB key, a number of ten million digits) into
DIR, which the repository does not keep; with --bound DIR the shapes that grow
most on their way through the rendering (empty maps, bare charts, escapes,
aliases, nesting, ...), each at 1 MiB and at the 4 MiB file bound:

    bench/catalogs/make_catalogs.py             (rewrites the files here)
    bench/catalogs/make_catalogs.py --large DIR
    bench/catalogs/make_catalogs.py --bound DIR   (for catalog_load_bench)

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


def large():
    yield "key-3mb.yaml", unknown_key(3_000_000)
    yield "number-10m-digits.yaml", "bundles: []\nvalue-providers:\n  cluster-issuer:\n    mapping: " + "9" * 10_000_000 + "\n"


MIB = 1 << 20
MODULE_HEAD = "bundles:\n- {id: 6f1c2d3e4b5a4c6d8e7f901a2b3c4d5e, name: a, version: a, namespace: a, description: a, "
BARE_CHART = "{name: a,version: a,local: a}"


def flow_list(prefix, item, count, suffix="]\n"):
    return prefix + ",".join([item] * count) + suffix


def grown(size):
    """The shapes at `size`, each filled to it with a comment: the reader's
    node bound grows with the file."""
    nodes = size // 3 - 40
    values = "bundles: []\nvalues:\n"
    yield "empty-maps", flow_list(values + "  a: [", "{}", nodes)
    yield "empty-lists", flow_list(values + "  a: [", "[]", nodes)
    yield "zeros", flow_list(values + "  a: [", "0", nodes)
    yield "nulls", flow_list(values + "  a: [", "~", nodes)
    yield "zeros-block", values + "  a:\n" + "  - 0\n" * ((size - 40) // 6)
    yield "short-strings", flow_list(values + "  a: [", "ab", (size - 40) // 3)
    yield "quote-strings", flow_list(values + "  a: [", "'\"'", (size - 40) // 4)
    yield "wide-map", values + "  a: {" + ",".join("k%x: 0" % i for i in range(size // 10)) + "}\n"
    yield "tabs-literal", values + "  a: |\n    x" + "\t" * (size - 40) + "\n"
    yield "controls", values + '  a: "' + "\\x01" * ((size - 40) // 4) + '"\n'
    yield "bare-charts", flow_list(MODULE_HEAD + "charts: [", BARE_CHART, (size - 200) // 30, "]}\n")
    yield "bare-modules", "bundles:\n" + "".join(
        "- {id: %032x, name: a, version: a, namespace: a, description: a}\n" % i for i in range(size // 92))
    yield "alias-charts", flow_list(MODULE_HEAD + "charts: [&c " + BARE_CHART + ",", "*c", (nodes - 20) // 7, "]}\n")
    text = "x" * 4000
    yield "alias-text", flow_list(values + "  s: &s '" + text + "'\n  a: [", "*s", (8 * MIB) // 4000 - 2)
    yield "alias-tabs", flow_list(values + '  s: &s "' + "\\t" * 4000 + '"\n  a: [', "*s", (8 * MIB) // 4000 - 2)
    maps = "[" + ",".join(["{}"] * 1000) + "]"
    yield "alias-maps", flow_list(values + "  s: &s " + maps + "\n  a: [", "*s", nodes // 1001 - 2)
    yield "alias-maps-and-text", (values + "  m: &m " + maps + "\n  s: &s '" + "x" * 16000 + "'\n" +
                                  flow_list("  a: [", "*m", nodes // 1001 - 4) +
                                  flow_list("  b: [", "*s", (8 * MIB) // 16000 - 2))
    deep = 120
    yield "deep-list", flow_list(values + "  a: " + "[" * deep, "0", nodes - 200, "]" * deep + "\n")
    yield "deep-alias", flow_list(values + "  s: &s " + "[" * deep + "0" + "]" * deep + "\n  a: [", "*s",
                                  nodes // (deep + 1) - 2)


def bound():
    for size, tag in ((MIB, "1m"), (4 * MIB, "4m")):
        for name, text in grown(size):
            room = size - len(text.encode())
            if room > 2:
                text += "#" + "x" * (room - 2) + "\n"
            yield f"{name}-{tag}.yaml", text


def write(folder, made):
    for name, text in made:
        with open(os.path.join(folder, name), "w", encoding="utf-8", newline="") as out:
            out.write(text)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--large":
        os.makedirs(sys.argv[2], exist_ok=True)
        write(sys.argv[2], large())
    elif len(sys.argv) == 3 and sys.argv[1] == "--bound":
        os.makedirs(sys.argv[2], exist_ok=True)
        write(sys.argv[2], bound())
    elif len(sys.argv) == 1:
        write(HERE, files())
    else:
        sys.exit(__doc__)
