// @vitest-environment node
import { describe, expect, it } from "vitest";

import { EXPANSION_FLOOR, NESTING_LIMIT, readYamlDocument, TEXT_EXPANSION_FLOOR, TOKEN_LIMIT } from "./yamlDocument";
import type { YamlFault } from "./yamlFaults";

function lines(count: number, line: (index: number) => string): string {
  return Array.from({ length: count }, (_, index) => line(index)).join("\n") + "\n";
}

function nestedLists(depth: number, inner = "x"): string {
  return "[".repeat(depth) + inner + "]".repeat(depth);
}

describe("reading an imported YAML text", () => {
  it("reads one document with the core schema", () => {
    expect(readYamlDocument("settings:\n  name: ''\n  port: 022\n  on: yes\n")).toEqual({
      ok: true,
      value: { settings: { name: "", port: 22, on: "yes" } },
    });
  });

  it("follows anchors, sharing the anchored value, and names keys as plain properties", () => {
    const reading = readYamlDocument(
      "base: &base {user: admin, port: 22}\nfirst: *base\nsecond: *base\n1: number\n~: none\n__proto__: own\n",
    );
    expect(reading.ok).toBe(true);
    if (!reading.ok) return;
    const value = reading.value as Record<string, unknown>;
    expect(value.first).toEqual({ user: "admin", port: 22 });
    expect(value.second).toBe(value.first);
    expect(value["1"]).toBe("number");
    expect(value[""]).toBe("none");
    expect(Object.keys(value)).toContain("__proto__");
    expect(Object.getPrototypeOf(value)).toBe(Object.prototype);
  });

  it.each([
    ["", "expected a document, but the input is empty"],
    ["# only a comment\n", "expected a document, but the input is empty"],
    ["a: 1\n---\nb: 2\n", "expected a single document in the stream, but found more"],
    ["a: 1\n---\n", "expected a single document in the stream, but found more"],
    ["a: 1\n...\nb: 2\n", "expected a single document in the stream, but found more"],
    ["%YAML 1.2\n---\na: 1\n...\n# the end\n---\n", "expected a single document in the stream, but found more"],
    ["a: [1\n", "Flow sequence in block collection must be sufficiently indented and end with a ] at line 2, column 1"],
    ["a: *missing\n", "Unresolved alias (the anchor must be set before the alias): missing"],
  ])("refuses %j with the reader's words %j", (text, message) => {
    expect(readYamlDocument(text)).toEqual({ ok: false, fault: { kind: "reader", message } });
  });

  // The exported configuration escapes, in double quotes, every character a
  // YAML reader refuses bare or reads as a line break; the rest stays as it is.
  it.each([
    ['"\\0\\x01\\e\\x1F\\x7F\\t\\n\\r\\"\\\\"', '\0\x01\x1b\x1f\x7f\t\n\r"\\'],
    ['"c1\\x80\\x85\\x9F"', "c1\x80\x85\x9f"],
    ['"a\\uFFFFb\\uFFFE"', "a\uffffb\ufffe"],
    ['"\\uFDD0\\uFDEF\\uFEFF\\u2028\\u2029"', "\ufdd0\ufdef\ufeff\u2028\u2029"],
    ['"\\U0001FFFE\\U0010FFFF"', "\u{1fffe}\u{10ffff}"],
    [
      "\u00a0\ud7ff\ue000\ufdcf\ufdf0\ufffd\u{10000}\u{10fffd}",
      "\u00a0\ud7ff\ue000\ufdcf\ufdf0\ufffd\u{10000}\u{10fffd}",
    ],
  ])("reads the exported text %s as a value and as a key", (written, text) => {
    expect(readYamlDocument(`k: ${written}\n${written}: v\n`)).toEqual({ ok: true, value: { k: text, [text]: "v" } });
  });

  // A configuration's texts go to the back end as UTF-8, which cannot hold
  // half of a surrogate pair; the fault points at what wrote it.
  it.each([
    ["a double-quoted value", 'a: "\\uD800"\n', "\\uD800", 1, 5],
    ["a low half inside a text", 'a: "x\\uDC00y"\n', "\\uDC00", 1, 6],
    ["a key", 'ok: 1\n"k\\uDBFF": v\n', "\\uDBFF", 2, 3],
    ["a long escape", 'a: "\\U0000DFFF"\n', "\\uDFFF", 1, 5],
    ["a pair's halves reversed", 'a: "\\uDE00\\uD83D"\n', "\\uDE00", 1, 5],
    ["halves apart after a pair and an escaped backslash", 'a: "\\U0001F600 \\\\uD83D \\uD83D x"\n', "\\uD83D", 1, 24],
    ["halves a folded line apart", 'a: "\\uD83D\n  \\uDE00"\n', "\\uD83D", 1, 5],
    ["a half written as it is, in a plain text", "list:\n  - ok\n  - ab\uDC00\n", "\\uDC00", 3, 7],
    ["a half in a single-quoted key of a flow mapping", "{x: 1, 'y\uD800': 2}\n", "\\uD800", 1, 10],
    ["a half in a block text", "a: |\n  one\n  \uD800two\n", "\\uD800", 3, 3],
  ])("refuses a lone surrogate in %s", (_, text, code, line, column) => {
    expect(readYamlDocument(text)).toEqual({ ok: false, fault: { kind: "loneSurrogate", code, line, column } });
  });

  it.each([
    ['"\\uD83D\\uDE00"', "\u{1F600}"],
    ['"\\U0001F600\\uD83D\\U0000DE00"', "\u{1F600}\u{1F600}"],
    ["\u{1F600}", "\u{1F600}"],
  ])("reads the whole pair %s as a value and as a key", (written, text) => {
    expect(readYamlDocument(`k: ${written}\n${written}: v\n`)).toEqual({ ok: true, value: { k: text, [text]: "v" } });
  });

  it("reads a pair whose halves an escaped line break joins", () => {
    expect(readYamlDocument('k: "\\uD83D\\\n  \\uDE00"\n')).toEqual({ ok: true, value: { k: "\u{1F600}" } });
  });

  it("takes a comment after the document's end marker as part of the one document", () => {
    expect(readYamlDocument("a: 1\n...\n# trailing\n")).toEqual({ ok: true, value: { a: 1 } });
  });
});

// Files an operator could hand the import, up to its 1 MiB limit: each is
// read or refused, and the run finishing is what shows it was in time.
describe("the import's limits", () => {
  const refusals: [string, () => string, Partial<YamlFault>][] = [
    ["a key written twice", () => "a: 1\nb: 2\na: 3\n", { kind: "duplicateKey", key: '"a"', line: 3, column: 1 }],
    [
      "3,000 keys whose last repeats the first",
      () => lines(3_000, (index) => `k${index}: 1`) + "k0: 2\n",
      { kind: "duplicateKey", key: '"k0"', line: 3_001, column: 1 },
    ],
    [
      "a repeated key in a flow mapping",
      () => `{${Array.from({ length: 3_000 }, (_, index) => `k${index}: 1`).join(", ")}, k2999: 2}`,
      { kind: "duplicateKey", key: '"k2999"', line: 1 },
    ],
    [
      "a flow mapping of 100,000 keys (1 MB)",
      () => `{${Array.from({ length: 100_000 }, (_, index) => `${index}: 1`).join(", ")}}`,
      { kind: "tooManyTokens", limit: TOKEN_LIMIT },
    ],
    [
      "300,000 aliases of one scalar",
      () => `a: &a x\nb: [${Array(300_000).fill("*a").join(",")}]\n`,
      { kind: "tooManyTokens" },
    ],
    [
      "99 aliases of a list of 8,000 items",
      () => `a: &a [${Array(8_000).fill("x").join(",")}]\nb: [${Array(99).fill("*a").join(", ")}]\n`,
      { kind: "expandsTooFar" },
    ],
    [
      "aliases of aliases, nine levels of ten",
      () =>
        lines(9, (level) =>
          level === 0
            ? `l0: &l0 [${Array(10).fill("x").join(", ")}]`
            : `l${level}: &l${level} [${Array(10)
                .fill(`*l${level - 1}`)
                .join(", ")}]`,
        ),
      { kind: "expandsTooFar", limit: EXPANSION_FLOOR },
    ],
    [
      "a list's aliases used as a thousand keys",
      () => `a: &a [${Array(6_000).fill("x").join(",")}]\nb:\n${lines(1_000, () => "  *a : 1")}`,
      { kind: "collectionKey", line: 3, column: 3 },
    ],
    [
      "a key listing 300 aliases of a 900 KB text",
      () => `a: &a ${"x".repeat(900_000)}\n? [${Array(300).fill("*a").join(", ")}]\n: 1\n`,
      { kind: "collectionKey", line: 2, column: 3 },
    ],
    [
      "a key listing 3,000 aliases of a 900 KB text",
      () => `a: &a ${"x".repeat(900_000)}\n? [${Array(3_000).fill("*a").join(", ")}]\n: 1\n`,
      { kind: "collectionKey", line: 2, column: 3 },
    ],
    ["a mapping as a key", () => "? {user: admin}\n: 1\n", { kind: "collectionKey", line: 1, column: 3 }],
    ["a list as a key in a flow mapping", () => "a: {[x]: 1}\n", { kind: "collectionKey", line: 1, column: 5 }],
    [
      "a 900 KB text and a thousand aliases of it",
      () => `a: &a ${"x".repeat(900_000)}\nb: [${Array(1_000).fill("*a").join(", ")}]\n`,
      { kind: "expandsTooLong" },
    ],
    [
      "a list holding a 900 KB text, in a thousand aliases",
      () => `a: &a [${"x".repeat(900_000)}]\nb: [${Array(1_000).fill("*a").join(", ")}]\n`,
      { kind: "expandsTooLong" },
    ],
    [
      "a 900 KB text as the key of a thousand mappings",
      () => `a: &a ${"x".repeat(900_000)}\nb: [${Array(1_000).fill("{*a : 1}").join(", ")}]\n`,
      { kind: "expandsTooLong" },
    ],
    [
      "a 100 KB text in 11 aliases, past the floor",
      () => `a: &a ${"x".repeat(100_000)}\nb: [${Array(11).fill("*a").join(", ")}]\n`,
      { kind: "expandsTooLong", limit: TEXT_EXPANSION_FLOOR },
    ],
    [
      "an alias naming the key written before it",
      () => "a: &a k\nb: {k: 1, *a : 2}\n",
      { kind: "duplicateKey", key: '"k"', line: 2, column: 11 },
    ],
    ["an alias inside the node it names", () => "a: &a [x, *a]\n", { kind: "expandsTooFar" }],
    ["500,000 nested [", () => "[".repeat(500_000), { kind: "tooDeep", limit: NESTING_LIMIT, line: 1 }],
    ["250,000 nested - on one line", () => "- ".repeat(250_000) + "x\n", { kind: "tooDeep", line: 1, column: 257 }],
    ["250,000 nested ? on one line", () => "? ".repeat(250_000) + "x\n", { kind: "tooDeep", line: 1 }],
    [
      "mappings nested by indentation, 200 deep",
      () => lines(200, (level) => `${" ".repeat(level)}k:`),
      { kind: "tooDeep" },
    ],
    [
      `lists nested ${NESTING_LIMIT + 1} deep`,
      () => nestedLists(NESTING_LIMIT + 1),
      { kind: "tooDeep", line: 1, column: NESTING_LIMIT + 1 },
    ],
    [
      "a deep anchored list used deeper down",
      () => `a: &a ${nestedLists(100)}\nb: ${nestedLists(40, "*a")}\n`,
      { kind: "tooDeep", line: 2 },
    ],
    [
      "250,000 documents",
      () => "---\n".repeat(250_000),
      { kind: "reader", message: "expected a single document in the stream, but found more" },
    ],
  ];

  it.each(refusals)("refuses %s", (_, text, fault) => {
    const source = text();
    expect(source.length).toBeLessThanOrEqual(1024 * 1024);
    const reading = readYamlDocument(source);
    expect(reading.ok).toBe(false);
    if (!reading.ok) expect(reading.fault).toMatchObject(fault);
  });

  it.each([
    [`lists nested ${NESTING_LIMIT} deep`, () => nestedLists(NESTING_LIMIT)],
    ["a block text of 1 MiB less a little", () => `notes: |\n${lines(12_800, () => `  ${"x".repeat(78)}`)}`],
    ["comments filling 1 MiB", () => lines(12_800, () => `# ${"c".repeat(78)}`) + "a: 1\n"],
    ["one anchor used a hundred times", () => `a: &a {user: admin}\nb: [${Array(100).fill("*a").join(", ")}]\n`],
    ["a 200 KB text in three aliases", () => `a: &a ${"x".repeat(200_000)}\nb: [*a, *a, *a]\n`],
    ["an alias of a text as a key", () => "a: &a k\nb: {*a : 1}\n"],
    ["2,500 machines", () => "workers:\n" + lines(2_500, (index) => `  - hostname: 10.0.${index >> 8}.${index & 255}`)],
    ["a directive, a start and an end marker", () => "%YAML 1.2\n---\na: 1\n...\n# the end\n"],
  ])("reads %s", (_, text) => {
    const source = text();
    expect(source.length).toBeLessThanOrEqual(1024 * 1024);
    expect(readYamlDocument(source).ok).toBe(true);
  });
});
