// @vitest-environment node
import { describe, expect, it } from "vitest";

import {
  certificateCheckErrors,
  CHECK_FAILED,
  domainCheckErrors,
  smtpCheckErrors,
  type CheckOutcome,
} from "./serverAnswers";

const passed: CheckOutcome = { ok: true, value: null };
const rejected = (error: unknown): CheckOutcome => ({ ok: false, error });
const issue = (code: string, message: string | null = null) => [{ code, message, params: {} }];

describe("the domain check's answer", () => {
  it.each<[string, CheckOutcome, Record<string, string>]>([
    ["a pass", passed, {}],
    [
      "a code of the table",
      rejected({ hostname: issue("domain_wildcard", "Wildcard domains are not allowed") }),
      { domain: "ServerValidation.DomainWildcard" },
    ],
    [
      "a missing domain",
      rejected({ hostname: issue("domain_required", "Domain is required") }),
      { domain: "Validation.Required" },
    ],
    [
      "an unknown code, by its message",
      rejected({ hostname: issue("domain_new", "Something new") }),
      { domain: "Something new" },
    ],
    [
      "an unknown code without message, by the code",
      rejected({ hostname: issue("domain_new") }),
      { domain: "domain_new" },
    ],
    [
      "a report without hostname still fails",
      rejected({ schema: issue("invalid", "missing field `domain`") }),
      { domain: "missing field `domain`" },
    ],
    ["an empty report still fails", rejected({}), { domain: CHECK_FAILED }],
    [
      "an argument error, as it came",
      rejected(
        "invalid args `domain` for command `validate_deployment_domain`: invalid type: integer `7`, expected a string",
      ),
      {
        domain:
          "invalid args `domain` for command `validate_deployment_domain`: invalid type: integer `7`, expected a string",
      },
    ],
    ["a broken transport", rejected(new Error("The bridge answered 500")), { domain: "The bridge answered 500" }],
    ["a rejection with nothing to say", rejected(null), { domain: CHECK_FAILED }],
  ])("%s", (_, outcome, expected) => {
    expect(domainCheckErrors(outcome)).toEqual(expected);
  });
});

describe("the SMTP check's answer", () => {
  it.each<[string, CheckOutcome, Record<string, string>]>([
    ["a pass", passed, {}],
    [
      "field problems at their fields",
      rejected({
        from: issue("email", "Must be a valid email address"),
        host: issue("Invalid hostname", "Must be a valid hostname"),
        port: issue("range", "Port must be between 1 and 65535"),
      }),
      {
        from: "Must be a valid email address",
        host: "Must be a valid hostname",
        port: "Port must be between 1 and 65535",
      },
    ],
    [
      "the server's refusal",
      rejected({ __all__: issue("smtp_credentials", "535 5.7.8 Authentication credentials invalid") }),
      { __all__: "535 5.7.8 Authentication credentials invalid" },
    ],
    [
      "a value that does not read",
      rejected({ schema: issue("invalid", 'invalid type: string "x", expected u16') }),
      { __all__: 'invalid type: string "x", expected u16' },
    ],
    [
      "a field the card has no input for",
      rejected({ existingSecret: issue("invalid", "Secret not found") }),
      { __all__: "Secret not found" },
    ],
    [
      "an entry without message shows nothing at its field, but the check failed",
      rejected({ host: issue("Invalid hostname") }),
      { __all__: "Invalid hostname" },
    ],
    [
      "only entries with a message show beside others",
      rejected({ host: issue("Invalid hostname"), port: issue("range", "Port must be between 1 and 65535") }),
      { port: "Port must be between 1 and 65535" },
    ],
    [
      "the command not being there",
      rejected("Command validate_smtp_client_values not found"),
      { __all__: "Command validate_smtp_client_values not found" },
    ],
  ])("%s", (_, outcome, expected) => {
    expect(smtpCheckErrors(outcome)).toEqual(expected);
  });
});

describe("the certificate check's answer", () => {
  it.each<[string, CheckOutcome, Record<string, string>]>([
    ["a pass", passed, {}],
    ["a pass answered as an empty map", { ok: true, value: {} }, {}],
    [
      "an unreachable domain at the method",
      rejected({ http01: issue("http01_validation_failed", "HTTP reachability check failed: Failed to reach domain") }),
      { method: "HTTP reachability check failed: Failed to reach domain" },
    ],
    [
      "missing files at their fields",
      rejected({
        cert_path: issue("cert_file_missing", "Certificate file not found: /c.pem"),
        key_path: issue("cert_file_missing", "Key file not found: /k.pem"),
      }),
      { manualCertPath: "Certificate file not found: /c.pem", manualKeyPath: "Key file not found: /k.pem" },
    ],
    [
      "a document that does not read, at the method",
      rejected({ schema: issue("invalid", "missing field `settings`") }),
      { method: "missing field `settings`" },
    ],
    [
      "a field the step does not place, at the method",
      rejected({ credentials: issue("dns01_missing_credentials", "No credentials") }),
      { method: "No credentials" },
    ],
    [
      "an entry without message, by its code",
      rejected({ cert_path: issue("cert_file_missing") }),
      { manualCertPath: "cert_file_missing" },
    ],
    [
      "a report given as the answer",
      { ok: true, value: { key_path: issue("cert_file_missing", "Key file not found: /k") } },
      { manualKeyPath: "Key file not found: /k" },
    ],
    [
      "an argument error",
      rejected("invalid args `config` for command `validate_cert_manager_data`: missing field `config`"),
      { method: "invalid args `config` for command `validate_cert_manager_data`: missing field `config`" },
    ],
    ["an empty report still fails", rejected({}), { method: CHECK_FAILED }],
  ])("%s", (_, outcome, expected) => {
    expect(certificateCheckErrors(outcome)).toEqual(expected);
  });
});
