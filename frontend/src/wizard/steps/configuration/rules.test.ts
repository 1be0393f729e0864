// @vitest-environment node
import { describe, expect, it } from "vitest";

import { sampleAnswers } from "../../../testing/sampleAnswers";
import type { ConfigurationData } from "./data";
import { configurationErrors } from "./rules";

const REQUIRED = "Validation.Required";
const EMAIL_INCORRECT = "Validation.EmailIncorrect";

type Patch = { [Section in keyof ConfigurationData]?: Partial<ConfigurationData[Section]> };

// Complete answers (DNS-01 with Cloudflare) changed by the patch.
function answers(patch: Patch): ConfigurationData {
  const base = sampleAnswers().configuration;
  return {
    domain: { ...base.domain, ...patch.domain },
    certificate: { ...base.certificate, ...patch.certificate },
    smtp: { ...base.smtp, ...patch.smtp },
    admin: { ...base.admin, ...patch.admin },
  };
}

describe("the Configuration step's local rules", () => {
  it.each<[string, Patch, Record<string, string>]>([
    ["complete answers", {}, {}],
    ["a blank domain", { domain: { domain: "   " } }, { "domain.domain": REQUIRED }],
    ["a domain with blanks around it", { domain: { domain: " platform.example.test " } }, {}],
    [
      "no notice e-mail for a manual certificate",
      { domain: { noticeEmail: "" }, certificate: { method: "manual", manualCertPath: "/c", manualKeyPath: "/k" } },
      {},
    ],
    [
      "no notice e-mail for the public domain check",
      { domain: { noticeEmail: " " }, certificate: { method: "automatic-http" } },
      { "domain.noticeEmail": REQUIRED },
    ],
    ["no notice e-mail for a DNS provider", { domain: { noticeEmail: "" } }, { "domain.noticeEmail": REQUIRED }],
    [
      "a notice e-mail without a dot after the at sign",
      { domain: { noticeEmail: "ops@example" } },
      { "domain.noticeEmail": EMAIL_INCORRECT },
    ],
    [
      "a notice e-mail with two at signs",
      { domain: { noticeEmail: "ops@@example.test" } },
      { "domain.noticeEmail": EMAIL_INCORRECT },
    ],
    ["a notice e-mail with blanks around it", { domain: { noticeEmail: "  ops@example.test " } }, {}],
    [
      "a manual certificate without files",
      { certificate: { method: "manual" } },
      { "certificate.manualCertPath": REQUIRED, "certificate.manualKeyPath": REQUIRED },
    ],
    [
      "the public domain check, with nothing else to fill",
      { certificate: { method: "automatic-http", cloudflareApiToken: "" } },
      {},
    ],
    [
      "Cloudflare without its token",
      { certificate: { cloudflareApiToken: " " } },
      { "certificate.cloudflareApiToken": REQUIRED },
    ],
    [
      "Route53 without a region",
      {
        certificate: {
          dnsProvider: "route53",
          route53AccessKeyId: "AKIA",
          route53SecretAccessKey: "s",
          route53HostedZoneId: "Z1",
        },
      },
      { "certificate.route53Region": REQUIRED },
    ],
    [
      "RFC2136 with nothing filled",
      { certificate: { dnsProvider: "rfc2136" } },
      {
        "certificate.rfc2136Nameserver": REQUIRED,
        "certificate.rfc2136TsigKeyName": REQUIRED,
        "certificate.rfc2136TsigAlgorithm": REQUIRED,
        "certificate.rfc2136TsigSecret": REQUIRED,
      },
    ],
    [
      "DigitalOcean without its token",
      { certificate: { dnsProvider: "digitalocean" } },
      { "certificate.digitaloceanApiToken": REQUIRED },
    ],
    ["Hetzner with its key", { certificate: { dnsProvider: "hetzner", hetznerApiKey: "k" } }, {}],
    [
      "another provider's token does not count",
      { certificate: { dnsProvider: "hetzner" } },
      { "certificate.hetznerApiKey": REQUIRED },
    ],
    ["an SMTP port of 0", { smtp: { port: 0 } }, { "smtp.port": REQUIRED }],
    ["no SMTP user name or password", { smtp: { username: "", password: "", fromName: "" } }, {}],
    ["an SMTP host of blanks", { smtp: { host: "  " } }, { "smtp.host": REQUIRED }],
    ["no sender", { smtp: { from: "" } }, { "smtp.from": REQUIRED }],
    ["a sender that is no address", { smtp: { from: "noreply" } }, { "smtp.from": EMAIL_INCORRECT }],
    [
      "an empty admin account",
      { admin: { firstName: "", lastName: " ", email: "", username: "" } },
      { "admin.firstName": REQUIRED, "admin.lastName": REQUIRED, "admin.email": REQUIRED, "admin.username": REQUIRED },
    ],
    [
      "an admin e-mail with a blank inside",
      { admin: { email: "ada lovelace@example.test" } },
      { "admin.email": EMAIL_INCORRECT },
    ],
  ])("%s", (_, patch, expected) => {
    expect(configurationErrors(answers(patch))).toEqual(expected);
  });
});
