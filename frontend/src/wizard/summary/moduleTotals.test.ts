// @vitest-environment node
import { describe, expect, it } from "vitest";

import type { ModuleNode } from "../steps/modules/data";
import { formatSize, moduleTotal, neededTotals, selectedModules, wholeCores } from "./moduleTotals";

function module(
  id: string,
  cpu: number | null,
  memory_mb = 0,
  storage_mb = 0,
  children: ModuleNode[] = [],
): ModuleNode {
  return {
    id,
    namespace: id,
    name: id.toUpperCase(),
    description: "",
    version: "1.0.0",
    system: false,
    resources: { cpu, memory_mb, storage_mb },
    ...(children.length > 0 ? { children } : {}),
  };
}

const catalog = [
  module("a", 0.5, 512, 1024),
  module("b", 0.5, 512, 9216),
  module("d", 0.5, 256, 0, [module("d1", 1, 768, 2048), module("d2", 0.25, 0, 100)]),
  module("n", null, 100, 100),
  module("p", 0.1),
  module("q", 0.2),
  module("r", 0.7),
];

describe("resources of a selection", () => {
  it.each([
    ["nothing selected", [], { cpu: 0, memory_mb: 0, storage_mb: 0 }, "0 MB", 0],
    ["one module", ["a"], { cpu: 0.5, memory_mb: 512, storage_mb: 1024 }, "1 GB", 1],
    ["two half cores make one core", ["a", "b"], { cpu: 1, memory_mb: 1024, storage_mb: 10240 }, "10 GB", 1],
    ["a child counts only while selected", ["d"], { cpu: 0.5, memory_mb: 256, storage_mb: 0 }, "0 MB", 1],
    ["a selected child adds to its parent", ["d", "d1"], { cpu: 1.5, memory_mb: 1024, storage_mb: 2048 }, "2 GB", 2],
    ["a child without its parent adds nothing", ["d1", "d2"], { cpu: 0, memory_mb: 0, storage_mb: 0 }, "0 MB", 0],
    ["null cores count as none", ["n"], { cpu: 0, memory_mb: 100, storage_mb: 100 }, "100 MB", 0],
    [
      "ids outside the catalog count as nothing",
      ["a", "gone"],
      { cpu: 0.5, memory_mb: 512, storage_mb: 1024 },
      "1 GB",
      1,
    ],
    // As binary floats 0.1 + 0.2 + 0.7 is just above 1, which would round up to 2.
    ["fractions add up exactly", ["p", "q", "r"], { cpu: 1, memory_mb: 0, storage_mb: 0 }, "0 MB", 1],
  ])("%s", (_, selection, totals, storage, cores) => {
    expect(neededTotals(catalog, selection)).toEqual(totals);
    expect(formatSize(neededTotals(catalog, selection).storage_mb, "en")).toBe(storage);
    expect(wholeCores(neededTotals(catalog, selection).cpu)).toBe(cores);
  });

  it("gives each module its own children's share, in catalog order", () => {
    const selection = ["d2", "b", "d", "a"];
    expect(selectedModules(catalog, selection).map((entry) => entry.id)).toEqual(["a", "b", "d"]);
    expect(moduleTotal(catalog[2], selection)).toEqual({ cpu: 0.75, memory_mb: 256, storage_mb: 100 });
    expect(wholeCores(moduleTotal(catalog[0], selection).cpu)).toBe(1);
  });
});

describe("size format", () => {
  it.each([
    [0, "en", "0 MB"],
    [512, "en", "512 MB"],
    [1000, "en", "1000 MB"],
    [1023, "en", "1023 MB"],
    [1024, "en", "1 GB"],
    [1100, "en", "1.07 GB"],
    [1536, "en", "1.5 GB"],
    [10240, "en", "10 GB"],
    [1029, "en", "1 GB"],
    [1034, "en", "1.01 GB"],
    [2097152, "en", "2048 GB"],
    // The language's own decimal separator; digits are never grouped.
    [1536, "de", "1,5 GB"],
    [1100, "de", "1,07 GB"],
    [2097152, "de", "2048 GB"],
    [1536, "de-CH", "1.5 GB"],
    [1536, "fr", "1,5 GB"],
  ])("%d MB in %s is written %j", (megabytes, language, text) => {
    expect(formatSize(megabytes, language)).toBe(text);
  });
});

describe("whole cores", () => {
  it.each([
    [0, 0],
    [0.5, 1],
    [1, 1],
    [1.5, 2],
    [2.001, 3],
  ])("%d cores take %d", (cpu, cores) => {
    expect(wholeCores(cpu)).toBe(cores);
  });
});
