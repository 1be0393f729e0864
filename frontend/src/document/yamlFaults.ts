import type { Message } from "../kit/message";

// Why an imported YAML text was not read. The reader runs apart from the page
// (a worker), so a fault travels as plain data and is put into the
// operator's language where it is shown.
export type YamlFault =
  // The reader's own words (a syntax error, no document, several documents).
  | { kind: "reader"; message: string }
  | { kind: "tooManyTokens"; limit: number }
  | { kind: "tooDeep"; limit: number; line: number; column: number }
  | { kind: "expandsTooFar"; limit: number }
  | { kind: "expandsTooLong"; limit: number }
  | { kind: "collectionKey"; line: number; column: number }
  | { kind: "duplicateKey"; key: string; line: number; column: number }
  | { kind: "loneSurrogate"; code: string; line: number; column: number }
  | { kind: "timedOut"; seconds: number };

export type YamlReading = { ok: true; value: unknown } | { ok: false; fault: YamlFault };

// What the page says of the fault, in the operator's language when shown;
// the reader's own words stay as they are. Codes and keys from the file are
// outside text; limits of many digits are grouped as the language groups
// them.
export function yamlFaultMessage(fault: YamlFault): Message {
  switch (fault.kind) {
    case "reader":
      return { text: fault.message };
    case "tooManyTokens":
      return { key: "useWizardState.ImportTooManyTokens", values: { limit: { grouped: fault.limit } } };
    case "tooDeep":
      return {
        key: "useWizardState.ImportTooDeep",
        values: { limit: fault.limit, line: fault.line, column: fault.column },
      };
    case "expandsTooFar":
      return { key: "useWizardState.ImportExpandsTooFar", values: { limit: { grouped: fault.limit } } };
    case "expandsTooLong":
      return { key: "useWizardState.ImportExpandsTooLong", values: { limit: { grouped: fault.limit } } };
    case "collectionKey":
      return { key: "useWizardState.ImportCollectionKey", values: { line: fault.line, column: fault.column } };
    case "duplicateKey":
      return {
        key: "useWizardState.ImportDuplicateKey",
        values: { key: fault.key, line: fault.line, column: fault.column },
      };
    case "loneSurrogate":
      return {
        key: "useWizardState.ImportLoneSurrogate",
        values: { code: fault.code, line: fault.line, column: fault.column },
      };
    case "timedOut":
      return { key: "useWizardState.ImportTimedOut", values: { seconds: fault.seconds } };
  }
}
