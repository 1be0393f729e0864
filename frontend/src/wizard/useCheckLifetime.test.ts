import { renderHook } from "@testing-library/react";
import { describe, expect, it } from "vitest";

import { useCheckLifetime, type CheckLifetime } from "./useCheckLifetime";

type Step = "begin" | "join" | "discard";

// Runs the steps in order on one lifetime; the answer of each begin and
// join, read once all steps have run.
function answersAfter(lifetime: CheckLifetime, steps: readonly Step[]): boolean[] {
  const calls = steps.flatMap((step) => {
    if (step === "discard") {
      lifetime.discard();
      return [];
    }
    return [lifetime[step]()];
  });
  return calls.map((counts) => counts());
}

describe("which answers count while the view is shown", () => {
  it.each<[string, Step[], boolean[]]>([
    ["a lone call", ["begin"], [true]],
    ["a call checked again before its answer came: only the newest", ["begin", "begin", "begin"], [false, false, true]],
    ["a call whose question was edited away", ["begin", "discard"], [false]],
    ["a call begun after a discard", ["begin", "discard", "begin"], [false, true]],
    ["the parts of one check, joined", ["join", "join"], [true, true]],
    ["joined parts after a newer call began", ["join", "join", "begin"], [false, false, true]],
    ["joined parts after a discard", ["join", "discard", "join"], [false, true]],
    ["a part joined to a call under way", ["begin", "join"], [true, true]],
  ])("%s", (_, steps, expected) => {
    const { result } = renderHook(() => useCheckLifetime());
    expect(answersAfter(result.current, steps)).toEqual(expected);
  });
});

describe("a view no longer shown", () => {
  it("counts no answer, the newest included", () => {
    const { result, unmount } = renderHook(() => useCheckLifetime());
    const lifetime = result.current;
    const begun = lifetime.begin();
    const joined = lifetime.join();
    unmount();
    expect([lifetime.shown(), begun(), joined()]).toEqual([false, false, false]);
  });

  it("is shown again once the framework has re-created it at once (strict mode)", () => {
    const { result } = renderHook(() => useCheckLifetime(), { reactStrictMode: true });
    expect(result.current.shown()).toBe(true);
    expect(result.current.begin()()).toBe(true);
  });
});

it("is the same object on every render, so callbacks that use it stay stable", () => {
  const { result, rerender } = renderHook(() => useCheckLifetime());
  const first = result.current;
  const counts = first.begin();
  rerender();
  expect(result.current).toBe(first);
  expect(counts()).toBe(true);
});
