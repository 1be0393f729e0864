// @vitest-environment node
import { afterEach, describe, expect, it, vi } from "vitest";

import { createI18n } from "../i18n";
import { yamlFaultText, type YamlFault } from "./yamlFaults";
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

describe("a refused file, as the operator reads it", () => {
  const faults: [string, YamlFault, string][] = [
    [
      "en",
      { kind: "reader", message: "expected a document, but the input is empty" },
      "expected a document, but the input is empty",
    ],
    [
      "en",
      { kind: "tooManyTokens", limit: 30_000 },
      "The file is too complex for a configuration (more than 30,000 YAML tokens)",
    ],
    [
      "de",
      { kind: "tooManyTokens", limit: 30_000 },
      "Die Datei ist zu komplex für eine Konfiguration (mehr als 30.000 YAML-Token)",
    ],
    [
      "en",
      { kind: "tooDeep", limit: 128, line: 1, column: 130 },
      "Lists and mappings are nested more than 128 levels deep (line 1, column 130)",
    ],
    [
      "en",
      { kind: "expandsTooFar", limit: 10_000 },
      "The file's aliases expand to more than 10,000 values, far more than a configuration holds",
    ],
    [
      "en",
      { kind: "expandsTooLong", limit: 4_000_000 },
      "The file's aliases expand to more than 4,000,000 characters of text, far more than a configuration holds",
    ],
    [
      "de",
      { kind: "expandsTooLong", limit: 1_048_576 },
      "Die Aliase der Datei ergeben mehr als 1.048.576 Zeichen Text, weit mehr als eine Konfiguration enthält",
    ],
    [
      "en",
      { kind: "collectionKey", line: 2, column: 3 },
      "A list or mapping is used as a key, which a configuration never does (line 2, column 3)",
    ],
    [
      "ja",
      { kind: "collectionKey", line: 2, column: 3 },
      "リストまたはマッピングがキーとして使われていますが、構成でそのようなことはありません (2 行 3 列)",
    ],
    [
      "de",
      { kind: "duplicateKey", key: '"hostname"', line: 2, column: 3 },
      'Der Schlüssel "hostname" kommt in einer Zuordnung mehrfach vor (Zeile 2, Spalte 3)',
    ],
    [
      "en",
      { kind: "loneSurrogate", code: "\\uD800", line: 3, column: 7 },
      "A text holds the lone surrogate \\uD800, which is not a character and cannot be stored in a configuration (line 3, column 7)",
    ],
    [
      "de",
      { kind: "loneSurrogate", code: "\\uDC00", line: 1, column: 1 },
      "Ein Text enthält das einzelne Surrogat \\uDC00, das kein Zeichen ist und nicht in einer Konfiguration gespeichert werden kann (Zeile 1, Spalte 1)",
    ],
    ["fr", { kind: "timedOut", seconds: 15 }, "La lecture du fichier a pris plus de 15 secondes"],
  ];

  it.each(faults)("in %s: %j", async (locale, fault, text) => {
    const i18n = await createI18n(locale);
    expect(yamlFaultText(fault, i18n.t, locale)).toBe(text);
  });
});
