import { formatCount } from "../locale/numberFormat";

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

// The fault in the operator's language; the reader's own words stay as they
// are.
export function yamlFaultText(
  fault: YamlFault,
  t: (key: string, values?: Record<string, unknown>) => string,
  language: string,
): string {
  switch (fault.kind) {
    case "reader":
      return fault.message;
    case "tooManyTokens":
      return t("useWizardState.ImportTooManyTokens", { limit: formatCount(fault.limit, language) });
    case "tooDeep":
      return t("useWizardState.ImportTooDeep", { limit: fault.limit, line: fault.line, column: fault.column });
    case "expandsTooFar":
      return t("useWizardState.ImportExpandsTooFar", { limit: formatCount(fault.limit, language) });
    case "expandsTooLong":
      return t("useWizardState.ImportExpandsTooLong", { limit: formatCount(fault.limit, language) });
    case "collectionKey":
      return t("useWizardState.ImportCollectionKey", { line: fault.line, column: fault.column });
    case "duplicateKey":
      return t("useWizardState.ImportDuplicateKey", { key: fault.key, line: fault.line, column: fault.column });
    case "loneSurrogate":
      return t("useWizardState.ImportLoneSurrogate", { code: fault.code, line: fault.line, column: fault.column });
    case "timedOut":
      return t("useWizardState.ImportTimedOut", { seconds: fault.seconds });
  }
}
