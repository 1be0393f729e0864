// @vitest-environment node
import { describe, expect, it } from "vitest";

import { parseSingleYamlDocument, YamlReadError } from "./yamlDocument";

describe("reading an imported YAML text", () => {
  it("reads one document with the core schema", () => {
    expect(parseSingleYamlDocument("settings:\n  name: ''\n  port: 022\n  on: yes\n")).toEqual({
      settings: { name: "", port: 22, on: "yes" },
    });
  });

  it.each([
    ["", "expected a document, but the input is empty"],
    ["# only a comment\n", "expected a document, but the input is empty"],
    ["a: 1\n---\nb: 2\n", "expected a single document in the stream, but found more"],
    ["a: 1\na: 2\n", "Map keys must be unique at line 2, column 1"],
    ["a: [1\n", "Flow sequence in block collection must be sufficiently indented and end with a ] at line 2, column 1"],
    ["a: *missing\n", "Unresolved alias (the anchor must be set before the alias): missing"],
  ])("refuses %j with %j", (text, message) => {
    expect(() => parseSingleYamlDocument(text)).toThrow(new YamlReadError(message));
  });

  it("refuses aliases that would expand a small text into a large value", () => {
    const levels = ["a: &a [x, x, x, x, x, x, x, x, x, x]"];
    for (let level = 1; level < 9; level++) {
      const previous = String.fromCharCode(96 + level);
      const name = String.fromCharCode(97 + level);
      levels.push(`${name}: &${name} [${Array(10).fill(`*${previous}`).join(", ")}]`);
    }
    expect(() => parseSingleYamlDocument(levels.join("\n"))).toThrow(YamlReadError);
  });
});
