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
them through loading, rendering, the transforms and what deployment does with
each chart's values (scripts/bench catalog_bench bench/catalogs/*.yaml). The
files named deploy-* have the shapes that multiply at deployment: values that
every chart of thousands is given, a provider's data that thousands of charts
name.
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


# Deployment's shapes: what a catalog of at most a megabyte makes every chart
# carry. Each module has one chart by default; modules are written out, since
# the catalog's ids are not made by its template.
def module_id(i):
    return f"00000000-0000-4000-8000-{i:012x}"


def deploy_modules(count, charts=1, chart_keys=""):
    """`count` modules of `charts` charts each, in flow style to stay small."""
    out = ["bundles:\n"]
    for i in range(count):
        out.append(f"  - {{id: {module_id(i)}, name: m{i}, version: '1', namespace: n, description: d, charts: [")
        out.append(", ".join(f"{{name: c{i}x{j}, version: '1', uri: 'oci://r.example/c'{chart_keys}}}"
                             for j in range(charts)))
        out.append("]}\n")
    return "".join(out)


def ten_by(levels, leaf="0"):
    """A CEL list of lists, `levels` deep, ten wide: 10^levels leaves."""
    digits = "[0, 1, 2, 3, 4, 5, 6, 7, 8, 9]"
    expression = digits
    for level in range(1, levels):
        expression = f"{digits}.map(v{level}, {expression})"
    return expression


def deploy_values(template):
    """The catalog's values written by `template`, whose text leaves the
    quotes of the value it stands in, as rendered() does."""
    return "values:\n  probe: '" + template.replace("'", "''") + "'\n"


# 180,000 short texts, joined in parts of 60,000 (a value is taken apart
# into at most 65,536 items).
SHORT_TEXTS = ('[[ "\\"\\n  texts: [\\"" ~ ' +
               ' ~ "\\",\\"" ~ '.join(f'range({i}, {i + 60000})|join("\\",\\"")' for i in range(0, 180000, 60000)) +
               ' ~ "\\"]\\n  z: \\"" ]]')


def deploy_files():
    # The catalog's template writes 180,000 short texts into its values,
    # which each of 5,000 charts is given.
    yield "deploy-texts-many-modules.yaml", (
        deploy_modules(5000) + deploy_values(SHORT_TEXTS))
    # The same values written out as a list of 60,000 texts, each chart given
    # them as they stand.
    yield "deploy-texts-written-out.yaml", (
        deploy_modules(2000) + "values:\n  texts: [" + ", ".join(f"t{i}" for i in range(60000)) + "]\n")
    # Tiny nodes: a list of 150,000 zeros (near all the read-back takes), the values of 2,000 charts.
    yield "deploy-zeros-many-modules.yaml", (
        deploy_modules(2000) + deploy_values(r'[[ "\"\n  zeros: [" ~ "0," * 149999 ~ "0]\n  z: \"" ]]'))
    # A wide map of 20,000 keys over a few charts' own values: the charts'
    # values merge into the catalog's rather than replacing it.
    yield "deploy-wide-map-merged.yaml", (
        deploy_modules(2000, 1, ", values: {wide: {k1: 2, extra: {a: 1}}}") + "values:\n  wide: {" +
        ", ".join(f"k{i}: {i}" for i in range(20000)) + "}\n")
    # A value whose chart replaces it with a scalar: never walked or copied;
    # the install writes little.
    yield "deploy-values-replaced.yaml", (
        deploy_modules(3000, 1, ", values: {texts: 0}") +
        deploy_values(SHORT_TEXTS))
    # One provider's mapping answers 11,111 values; 10,000 charts name it.
    yield "deploy-provider-many-charts.yaml", (
        deploy_modules(100, 100, ", value-providers: [platform-core]") +
        f"value-providers:\n  platform-core:\n    mapping:\n      x: \"{ten_by(4)}\"\n")
    # Sizes known only at the chart: each of 1,000 charts' transforms answers
    # 11,111 values.
    yield "deploy-transform-many-charts.yaml", deploy_modules(
        1000, 1, ", value-providers: [{id: platform-core, transform: {x: '" + ten_by(4) + "'}}]")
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
        write(HERE, deploy_files())
        write(HERE, answer_files())
    else:
        sys.exit(__doc__)
