import { render } from "@testing-library/react";
import { describe, expect, it } from "vitest";

import { createI18n } from "../i18n";
import { sayMessage } from "../kit/message";
import { yamlFaultMessage, type YamlFault } from "./yamlFaults";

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
    const { container } = render(<>{sayMessage(yamlFaultMessage(fault), i18n.t, locale)}</>);
    expect(container.textContent).toBe(text);
  });
});
