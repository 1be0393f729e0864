// @vitest-environment node
import { describe, expect, it } from "vitest";

import type { ModuleNode } from "../modules/data";
import {
  emptyRunView,
  formatPhaseDuration,
  formatShortDuration,
  MAX_PHASES,
  phaseSeconds,
  readProgressEvent,
  runFigures,
  runHeading,
  runViewReducer,
  shortenDetail,
  type ProgressEvent,
  type RunAction,
  type RunView,
} from "./runView";

type Step = [id: string, status: string, at: number, extra?: Partial<ProgressEvent>];

function event([id, status, at, extra = {}]: Step): RunAction {
  return { type: "event", event: { id, name: `Phase ${id}`, status, at, ...extra } };
}

function run(steps: (Step | RunAction)[], from: RunView = emptyRunView()): RunView {
  return steps.reduce((view, step) => runViewReducer(view, Array.isArray(step) ? event(step) : step), from);
}

describe("the run view reducer", () => {
  it("keeps phases in first-seen order with their first name and weight", () => {
    const view = run([
      ["a", "pending", 0, { weight: 60 }],
      ["b", "pending", 0, { weight: 40 }],
      ["c", "completed", 5_000],
      ["a", "started", 1_000, { name: "Renamed", weight: 1 }],
    ]);
    expect(view.phases).toEqual([
      { id: "a", name: "Phase a", weight: 60 },
      { id: "b", name: "Phase b", weight: 40 },
      { id: "c", name: "Phase c", weight: 0 },
    ]);
    expect(view.statuses).toEqual({ a: "active", c: "done" });
    expect(view.endedAt).toEqual({ c: 5_000 });
  });

  it("ignores skipped and unknown statuses entirely, even for a new id", () => {
    const before = run([["a", "pending", 0]]);
    const after = run(
      [
        ["a", "skipped", 1],
        ["x", "skipped", 2],
        ["y", "paused", 3],
      ],
      before,
    );
    expect(after).toBe(before);
  });

  it("keeps the first start across a failure, a Retry and a second start", () => {
    const view = run([
      ["a", "started", 1_000],
      ["a", "failed", 9_000, { error: "boom", detail: "boom\n\ncause" }],
    ]);
    expect(view.error).toEqual({ id: "a", message: "boom", detail: "boom\n\ncause" });
    const retried = run([{ type: "retry" }, ["a", "started", 20_000]], view);
    expect(retried.error).toBeNull();
    expect(retried.startedAt).toEqual({ a: 1_000 });
    // Until it completes again, its duration stays at the failure's.
    expect(phaseSeconds(retried, "a", 60_000)).toBe(8);
    expect(phaseSeconds(run([["a", "completed", 30_000]], retried), "a", 60_000)).toBe(29);
  });

  it("starts a phase's clock at a failure that came without a start", () => {
    const view = run([["a", "failed", 4_000]]);
    expect(view.startedAt).toEqual({ a: 4_000 });
    expect(view.error).toEqual({ id: "a", message: null, detail: null });
  });

  it("puts a rejection without a failure event on the first phase not done", () => {
    const view = run([
      ["a", "completed", 2_000],
      ["b", "started", 3_000],
      ["c", "pending", 0],
      { type: "rejected", message: "Failed to install: no lock", at: 7_000 },
    ]);
    expect(view.statuses.b).toBe("error");
    expect(view.endedAt.b).toBe(7_000);
    expect(view.error).toEqual({ id: "b", message: "Failed to install: no lock", detail: null });
  });

  it("holds a rejection before any phase above the list, and never over an earlier failure", () => {
    expect(run([{ type: "rejected", message: "Failed to parse config: x", at: 1 }]).error).toEqual({
      id: null,
      message: "Failed to parse config: x",
      detail: null,
    });
    const failed = run([["a", "failed", 1, { error: "first" }]]);
    expect(run([{ type: "rejected", message: "second", at: 2 }], failed)).toBe(failed);
  });

  it("stops adding phases past its bound", () => {
    const steps: Step[] = Array.from({ length: MAX_PHASES + 3 }, (_, index) => [`p${index}`, "pending", 0]);
    const view = run([...steps, [`p${MAX_PHASES + 1}`, "started", 1]]);
    expect(view.phases).toHaveLength(MAX_PHASES);
    expect(view.statuses).toEqual({});
  });
});

describe("reading a payload", () => {
  it.each([["not an object"], [null], [{ name: "no id", status: "started" }], [{ id: "a", status: 3 }]])(
    "refuses %j",
    (payload) => {
      expect(readProgressEvent(payload, 0)).toBeNull();
    },
  );

  it("keeps only usable weights and texts", () => {
    expect(readProgressEvent({ id: "a", status: "pending", weight: -5, error: 7 }, 12)).toEqual({
      id: "a",
      name: "a",
      status: "pending",
      error: null,
      detail: null,
      weight: null,
      at: 12,
    });
  });
});

describe("the figures", () => {
  const weighted = run([
    ["a", "pending", 0, { weight: 60 }],
    ["b", "pending", 0, { weight: 40 }],
    ["a", "started", 10_000],
  ]);

  it.each([
    [
      "A just started",
      weighted,
      10_000,
      { percent: 0, position: 1, total: 2, elapsedSeconds: 0, remainingSeconds: 100 },
    ],
    ["A running 25 s", weighted, 35_000, { percent: 0, position: 1, elapsedSeconds: 25, remainingSeconds: 75 }],
    ["A overrunning", weighted, 100_000, { percent: 0, position: 1, remainingSeconds: 40 }],
    ["A done", run([["a", "completed", 50_000]], weighted), 50_000, { percent: 60, position: 2, remainingSeconds: 40 }],
    [
      "60 and 30, the first done, the second active 10 s",
      run([
        ["a", "pending", 0, { weight: 60 }],
        ["b", "pending", 0, { weight: 30 }],
        ["a", "started", 0],
        ["a", "completed", 5_000],
        ["b", "started", 10_000],
      ]),
      20_000,
      { percent: 67, position: 2, remainingSeconds: 20 },
    ],
    [
      "no weights: 1 of 4 done, no remaining",
      run([
        ["a", "completed", 1_000],
        ["b", "pending", 0],
        ["c", "pending", 0],
        ["d", "pending", 0],
      ]),
      5_000,
      { percent: 25, position: 2, total: 4, remainingSeconds: null },
    ],
    [
      "a failure hides the remaining time",
      run([["a", "failed", 20_000]], weighted),
      30_000,
      { percent: 0, position: 1, remainingSeconds: null, elapsedSeconds: 20 },
    ],
    [
      "nothing announced",
      emptyRunView(),
      1_000,
      { percent: 0, position: 1, total: 0, elapsedSeconds: 0, remainingSeconds: null },
    ],
    [
      "all done: position stays at the last phase",
      run([
        ["a", "completed", 1],
        ["b", "completed", 2],
      ]),
      3,
      { percent: 100, position: 2, total: 2 },
    ],
  ])("%s", (_name, view, now, expected) => {
    expect(runFigures(view, now)).toMatchObject(expected);
  });
});

describe("the heading", () => {
  const modules = [
    {
      id: "m1",
      name: "Monitoring",
      children: [{ id: "m1-a", name: "Alerts", children: [{ id: "deep", name: "Deep" }] }],
    },
    { id: "m2", name: "Storage" },
  ] as unknown as ModuleNode[];

  it.each([
    ["no active phase", [], [], "InstallStep.HeadingPlatform", undefined],
    ["a preparation step", [["rke2", "started", 1]], [], "InstallStep.HeadingPlatform", undefined],
    ["a new module", [["m2", "started", 1]], [], "InstallStep.HeadingInstalling", "Storage"],
    ["an installed module", [["m2", "started", 1]], ["m2"], "InstallStep.HeadingUpdating", "Storage"],
    ["a child module", [["m1-a", "started", 1]], ["m1-a"], "InstallStep.HeadingUpdating", "Alerts"],
    ["a grandchild module", [["deep", "started", 1]], [], "InstallStep.HeadingInstalling", "Deep"],
    [
      "the first active one",
      [
        ["m2", "started", 1],
        ["rke2", "started", 2],
      ],
      [],
      "InstallStep.HeadingInstalling",
      "Storage",
    ],
  ] as [string, Step[], string[], string, string | undefined][])("%s", (_name, steps, installed, key, target) => {
    expect(runHeading(run(steps), modules, installed)).toEqual(target ? { key, target } : { key });
  });
});

describe("the duration formats", () => {
  it.each([
    [0, "0s", "0:00"],
    [7, "7s", "0:07"],
    [45.9, "45s", "0:45"],
    [59, "59s", "0:59"],
    [75, "1m 15s", "1:15"],
    [120, "2m", "2:00"],
    [125, "2m 5s", "2:05"],
    [3660, "1h 1m", "61:00"],
    [3725, "1h 2m", "62:05"],
    [4500, "1h 15m", "75:00"],
    [7200, "2h", "120:00"],
    [10_800, "3h", "180:00"],
    [-4, "0s", "0:00"],
    [Number.NaN, "0s", "0:00"],
  ])("%s seconds: %s and %s", (seconds, short, phase) => {
    expect(formatShortDuration(seconds)).toBe(short);
    expect(formatPhaseDuration(seconds)).toBe(phase);
  });
});

describe("shortening a failure's detail", () => {
  it.each([
    ["no detail", null, "boom", null],
    ["the message, a blank line and a cause", "boom\n\nexit status 2", "boom", "exit status 2"],
    ["leading blanks before the repeated message", "  \n boom: exit 2 ", "boom", ": exit 2 "],
    ["only the message", "boom", "boom", null],
    ["the message and white space", " boom \n\n ", "boom", null],
    ["another text", "\n  ssh: connect refused  \n", "boom", "ssh: connect refused"],
    ["white space only", " \n ", "boom", null],
    ["no message", " detail ", null, "detail"],
  ])("%s", (_name, detail, message, shown) => {
    expect(shortenDetail(detail, message)).toBe(shown);
  });
});
