// @vitest-environment node
import { afterEach, describe, expect, it, vi } from "vitest";

import { READ_TIME_LIMIT_MS, readYamlText } from "./yamlReader";

interface StubWorker {
  onmessage: ((event: { data: unknown }) => void) | null;
  onerror: ((event: { message: string; preventDefault: () => void }) => void) | null;
  terminated: boolean;
}

// A worker that takes the text and then does what the test says.
function stubWorker(then: (worker: StubWorker) => void) {
  const started: StubWorker[] = [];
  class Stub implements StubWorker {
    onmessage: ((event: { data: unknown }) => void) | null = null;
    onerror: ((event: { message: string; preventDefault: () => void }) => void) | null = null;
    terminated = false;
    constructor() {
      started.push(this);
    }
    postMessage() {
      then(this);
    }
    terminate() {
      this.terminated = true;
    }
  }
  vi.stubGlobal("Worker", Stub);
  return started;
}

afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe("the reader's worker", () => {
  it("is stopped when it has not answered within the time limit, and the reading says so", async () => {
    vi.useFakeTimers();
    const started = stubWorker(() => {});
    const reading = readYamlText("a: 1\n");
    await vi.advanceTimersByTimeAsync(READ_TIME_LIMIT_MS - 1);
    expect(started[0].terminated).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(await reading).toEqual({ ok: false, fault: { kind: "timedOut", seconds: READ_TIME_LIMIT_MS / 1000 } });
    expect(started[0].terminated).toBe(true);
  });

  it("is stopped after its answer, and a worker that fails leaves the import's general failure to be shown", async () => {
    const answered = stubWorker((worker) => worker.onmessage?.({ data: { ok: true, value: { a: 1 } } }));
    expect(await readYamlText("a: 1\n")).toEqual({ ok: true, value: { a: 1 } });
    expect(answered[0].terminated).toBe(true);

    vi.spyOn(console, "error").mockImplementation(() => {});
    const failed = stubWorker((worker) =>
      worker.onerror?.({ message: "Uncaught RangeError: Maximum call stack size exceeded", preventDefault: () => {} }),
    );
    await expect(readYamlText("a: 1\n")).rejects.toThrow(new Error(""));
    expect(failed[0].terminated).toBe(true);
  });
});
