// Where the answers of the three server checks show on the Configuration
// step. A check resolves when it finds nothing and rejects with a report
// ({field: [{code, message, params}, …]}) when it finds problems; only the
// first entry of a field is shown.
//
// A check that failed never counts as passed: a rejection that is no report
// (a plain text such as an argument error, a broken transport) and a report
// whose entries the step has no place for both end as an error at the
// check's own catch-all field, so Next stays blocked and the operator sees
// why.
import { errorMessage } from "../../../kit/errorMessage";
import type { ErrorMap } from "../../stepData";

export type CheckOutcome = { ok: true; value: unknown } | { ok: false; error: unknown };

// Shown when a check failed without saying anything the step can show.
export const CHECK_FAILED = "ServerValidation.CheckFailed";

type Report = Readonly<Record<string, unknown>>;

interface Issue {
  code: string;
  message: string;
}

export async function outcomeOf(check: Promise<unknown>): Promise<CheckOutcome> {
  try {
    return { ok: true, value: await check };
  } catch (error) {
    return { ok: false, error };
  }
}

// A JSON object whose every member is a list of issues or a nested report.
function isReport(value: unknown): value is Report {
  if (value === null || typeof value !== "object" || Array.isArray(value) || value instanceof Error) return false;
  return Object.values(value).every((entry) => entry !== null && typeof entry === "object");
}

// The first issue of a field; null when the field holds no list of them.
function firstIssue(report: Report, field: string): Issue | null {
  const entries = report[field];
  if (!Array.isArray(entries) || entries.length === 0) return null;
  const first: unknown = entries[0];
  if (first === null || typeof first !== "object") return null;
  const { code, message } = first as { code?: unknown; message?: unknown };
  return { code: typeof code === "string" ? code : "", message: typeof message === "string" ? message : "" };
}

// The text of a rejection that is no report.
function plainFailure(error: unknown): string {
  return errorMessage(error) ?? CHECK_FAILED;
}

function messageOrCode(issue: Issue | null): string | null {
  if (!issue) return null;
  return issue.message || issue.code || null;
}

// The message or code of the first field, in report order, that the step
// shows nowhere else.
function unplacedText(report: Report, placed: ReadonlySet<string>): string | null {
  for (const field of Object.keys(report)) {
    if (placed.has(field)) continue;
    const text = messageOrCode(firstIssue(report, field));
    if (text) return text;
  }
  return null;
}

export const DOMAIN_CODE_TEXTS: Readonly<Record<string, string>> = {
  domain_required: "Validation.Required",
  domain_scheme: "ServerValidation.DomainScheme",
  domain_path: "ServerValidation.DomainPath",
  domain_wildcard: "ServerValidation.DomainWildcard",
  domain_port: "ServerValidation.DomainPort",
  domain_whitespace: "ServerValidation.DomainWhitespace",
  domain_non_ascii: "ServerValidation.DomainNonAscii",
  domain_is_ip: "ServerValidation.DomainIsIp",
  domain_syntax: "ServerValidation.DomainSyntax",
  domain_not_fqdn: "ServerValidation.DomainNotFqdn",
  domain_tld: "ServerValidation.DomainTld",
};

// The domain check's error, keyed "domain": a known code by its text, any
// other by the back end's message, else the code.
export function domainCheckErrors(outcome: CheckOutcome): ErrorMap {
  if (outcome.ok) return {};
  if (!isReport(outcome.error)) return { domain: plainFailure(outcome.error) };
  const report = outcome.error;
  const issue = firstIssue(report, "hostname");
  if (issue) {
    const text =
      (Object.hasOwn(DOMAIN_CODE_TEXTS, issue.code) ? DOMAIN_CODE_TEXTS[issue.code] : null) ?? messageOrCode(issue);
    if (text) return { domain: text };
  }
  return { domain: unplacedText(report, new Set(["hostname"])) ?? CHECK_FAILED };
}

// The SMTP fields that show an error of their own.
const SMTP_FIELDS: ReadonlySet<string> = new Set([
  "host",
  "port",
  "username",
  "password",
  "from",
  "fromName",
  "useSsl",
]);

// The SMTP check's errors, keyed by field or "__all__": every field whose
// first entry has a message shows it; "__all__", "schema" and fields the
// card has no input for go to "__all__", the first of them in that order.
export function smtpCheckErrors(outcome: CheckOutcome): ErrorMap {
  if (outcome.ok) return {};
  if (!isReport(outcome.error)) return { __all__: plainFailure(outcome.error) };
  const report = outcome.error;
  const errors: Record<string, string> = {};
  for (const field of Object.keys(report)) {
    const message = firstIssue(report, field)?.message;
    if (message && SMTP_FIELDS.has(field)) errors[field] = message;
  }
  const whole = [firstIssue(report, "__all__"), firstIssue(report, "schema")]
    .map((issue) => issue?.message)
    .find(Boolean);
  const general =
    whole ??
    Object.keys(report)
      .filter((field) => !SMTP_FIELDS.has(field) && field !== "__all__" && field !== "schema")
      .map((field) => firstIssue(report, field)?.message)
      .find(Boolean);
  if (general) errors.__all__ = general;
  // Entries without a message show nothing at their field, but the check
  // still failed.
  if (Object.keys(errors).length === 0) errors.__all__ = unplacedText(report, new Set()) ?? CHECK_FAILED;
  return errors;
}

// The certificate check's errors, keyed by certificate field: "http01" at
// the method, the two files at their fields; "schema" and every other field
// at the method as well. Its answer is read as a report whether the call
// resolved or rejected; null and anything else that is no report is a pass
// when it resolved.
export function certificateCheckErrors(outcome: CheckOutcome): ErrorMap {
  const answer = outcome.ok ? outcome.value : outcome.error;
  if (!isReport(answer)) return outcome.ok ? {} : { method: plainFailure(answer) };
  const errors: Record<string, string> = {};
  const certPath = messageOrCode(firstIssue(answer, "cert_path"));
  const keyPath = messageOrCode(firstIssue(answer, "key_path"));
  if (certPath) errors.manualCertPath = certPath;
  if (keyPath) errors.manualKeyPath = keyPath;
  const method =
    messageOrCode(firstIssue(answer, "http01")) ?? unplacedText(answer, new Set(["http01", "cert_path", "key_path"]));
  if (method) errors.method = method;
  if (Object.keys(errors).length === 0 && (Object.keys(answer).length > 0 || !outcome.ok)) errors.method = CHECK_FAILED;
  return errors;
}
