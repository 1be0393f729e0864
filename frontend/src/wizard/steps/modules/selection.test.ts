// @vitest-environment node
import { describe, expect, it } from "vitest";

import type { ModuleNode, ModulesData } from "./data";
import {
  allSelected,
  cardLock,
  clearAll,
  defaultSelection,
  deselectClosure,
  selectAll,
  selectClosure,
  toggleChild,
  toggleModule,
} from "./selection";

function module(id: string, extra: Partial<ModuleNode> = {}): ModuleNode {
  return {
    id,
    namespace: id.toLowerCase(),
    name: id,
    description: "",
    version: "1.0.0",
    system: false,
    resources: { cpu: 1, memory_mb: 1024, storage_mb: 1024 },
    ...extra,
  };
}

// A is a system module, B depends on C, D has the children D1 and D2, E is
// installed and depends on F, which has the child F1.
const catalog: ModuleNode[] = [
  module("A", { system: true }),
  module("B", { dependencies: ["C"] }),
  module("C"),
  module("D", { children: [module("D1"), module("D2")] }),
  module("E", { dependencies: ["F"] }),
  module("F", { children: [module("F1")] }),
];

function data(selection: string[], installed: string[] = []): ModulesData {
  return { modules: catalog, bundles_to_install: selection, installed_modules: installed };
}

type Step = ["on" | "off", string] | ["child on" | "child off", string] | ["select all" | "clear all"];

function run(start: ModulesData, steps: Step[]): string[] {
  let selection = start.bundles_to_install;
  for (const [action, id] of steps) {
    const current = { ...start, bundles_to_install: selection };
    if (action === "on" || action === "off") selection = toggleModule(current, id as string, action === "on");
    else if (action === "child on" || action === "child off")
      selection = toggleChild(selection, id as string, action === "child on");
    else if (action === "select all") selection = selectAll(catalog);
    else selection = clearAll(catalog, start.installed_modules);
  }
  return selection;
}

describe("module selection", () => {
  it.each<[string, ModulesData, Step[], string[]]>([
    ["the default selection is the system module", data(defaultSelection(catalog, [])), [], ["A"]],
    ["a module comes with what it depends on, in catalog order", data(["A"]), [["on", "B"]], ["A", "B", "C"]],
    [
      "switching off the dependent module keeps its dependency",
      data(["A"]),
      [
        ["on", "B"],
        ["off", "B"],
      ],
      ["A", "C"],
    ],
    ["a module comes with all its children", data(["A"]), [["on", "D"]], ["A", "D", "D1", "D2"]],
    [
      "a child goes alone",
      data(["A"]),
      [
        ["on", "D"],
        ["child off", "D2"],
      ],
      ["A", "D", "D1"],
    ],
    [
      "a child comes back at the end",
      data(["A"]),
      [
        ["on", "D"],
        ["child off", "D1"],
        ["child on", "D1"],
      ],
      ["A", "D", "D2", "D1"],
    ],
    [
      "a module goes with its children",
      data(["A"]),
      [
        ["on", "D"],
        ["child off", "D2"],
        ["off", "D"],
      ],
      ["A"],
    ],
    [
      "ids outside the catalog and children of selected modules survive a toggle",
      data(["A", "D", "D1", "kept-from-import"]),
      [["on", "B"]],
      ["A", "B", "C", "D", "D1", "kept-from-import"],
    ],
    [
      "a missing dependency comes back with the next module switched on",
      data(["A", "B"]),
      [["on", "D"]],
      ["A", "B", "C", "D", "D1", "D2"],
    ],
    [
      "a module whose dependency is missing goes with the next module switched off",
      data(["A", "B", "D", "D1"]),
      [["off", "D"]],
      ["A"],
    ],
    [
      "a selected child of a module switched on is not listed twice",
      data(["A", "D1"]),
      [["on", "D"]],
      ["A", "D", "D1", "D2"],
    ],
    [
      "select all takes every module and child",
      data(["A"]),
      [["select all"]],
      ["A", "B", "C", "D", "E", "F", "D1", "D2", "F1"],
    ],
    [
      "clearing select all keeps the system and installed modules, their dependencies and all their children",
      data(defaultSelection(catalog, ["E"]), ["E"]),
      [["select all"], ["clear all"]],
      ["A", "E", "F", "F1"],
    ],
    [
      "clearing select all brings back a system module an import left out",
      data(["B", "C", "unknown"]),
      [["clear all"]],
      ["A"],
    ],
  ])("%s", (_, start, steps, expected) => {
    expect(run(start, steps)).toEqual(expected);
  });

  it("selects installed modules by default, after the system ones, each once", () => {
    expect(defaultSelection(catalog, ["E", "A", "E", "not-in-catalog"])).toEqual(["A", "E", "not-in-catalog"]);
  });

  it("does not expand the dependencies of an id already in the set", () => {
    // The system module S depends on X: S starts in the set, so X comes in
    // only through a module that names it.
    const modules = [
      module("S", { system: true, dependencies: ["X"] }),
      module("X"),
      module("Y", { dependencies: ["X"] }),
    ];
    expect(selectClosure(modules, ["S"])).toEqual(["S"]);
    expect(selectClosure(modules, ["Y"])).toEqual(["S", "X", "Y"]);
    // Nor does a system module go when its dependency is not selected.
    expect(deselectClosure(modules, ["S"])).toEqual(["S"]);
  });

  it("follows chains and cycles of dependencies, and never adds an id outside the catalog", () => {
    const modules = [
      module("P", { dependencies: ["Q", "not-a-module"] }),
      module("Q", { dependencies: ["R"] }),
      module("R", { dependencies: ["P"] }),
      module("Z"),
    ];
    expect(selectClosure(modules, ["R"])).toEqual(["P", "Q", "R"]);
    expect(deselectClosure(modules, ["P", "Q", "R", "Z"])).toEqual(["Z"]);
    const chain = Array.from({ length: 5000 }, (_, index) =>
      module(`M${index}`, index > 0 ? { dependencies: [`M${index - 1}`] } : {}),
    );
    expect(selectClosure(chain, ["M4999"])).toHaveLength(5000);
  });

  it("ticks select all only when every module and every child is selected", () => {
    const everything = selectAll(catalog);
    expect(allSelected(catalog, everything)).toBe(true);
    expect(
      allSelected(
        catalog,
        everything.filter((id) => id !== "F1"),
      ),
    ).toBe(false);
  });
});

describe("card locks", () => {
  const names = (start: ModulesData) => Object.fromEntries(catalog.map((entry) => [entry.id, cardLock(start, entry)]));

  it("locks system, installed and depended-on modules, in that order of precedence", () => {
    const modules = [
      module("A", { system: true }),
      module("B", { dependencies: ["A", "C"] }),
      module("C"),
      module("W", { dependencies: ["C"] }),
    ];
    const start: ModulesData = { modules, bundles_to_install: ["A", "B", "C", "W"], installed_modules: ["A"] };
    expect(modules.map((entry) => cardLock(start, entry))).toEqual([
      { kind: "system" },
      { kind: "free" },
      { kind: "requiredFor", names: ["B", "W"] },
      { kind: "free" },
    ]);
  });

  it("shows an installed module as installed and unlocks a dependency once its dependents are gone", () => {
    const start = data(["A", "B", "C", "E", "F"], ["E"]);
    expect(names(start)).toMatchObject({
      A: { kind: "system" },
      C: { kind: "requiredFor", names: ["B"] },
      E: { kind: "installed" },
      F: { kind: "requiredFor", names: ["E"] },
    });
    const after = { ...start, bundles_to_install: toggleModule(start, "B", false) };
    expect(cardLock(after, catalog[2])).toEqual({ kind: "free" });
  });
});
