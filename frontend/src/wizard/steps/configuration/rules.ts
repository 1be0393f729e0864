// The Configuration step's local rules: what needs no back end. Each
// section's rule answers its errors keyed by field name; the step puts the
// section name and a dot in front ("smtp.host").
import type { ErrorMap } from "../../stepData";
import type {
  AdminSection,
  CertificateSection,
  ConfigurationData,
  DnsProvider,
  DomainSection,
  SmtpSection,
} from "./data";

export const REQUIRED = "Validation.Required";
export const EMAIL_INCORRECT = "Validation.EmailIncorrect";

// Text without blanks or "@", one "@", then text with a dot in it.
const EMAIL_PATTERN = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

type Field<Section> = { [Key in keyof Section]: Section[Key] extends string ? Key : never }[keyof Section];

// The error of an e-mail field, or null.
export function emailError(value: string): string | null {
  const trimmed = value.trim();
  if (trimmed === "") return REQUIRED;
  return EMAIL_PATTERN.test(trimmed) ? null : EMAIL_INCORRECT;
}

function requireFilled<Section>(section: Section, fields: readonly Field<Section>[], errors: Record<string, string>) {
  for (const field of fields) {
    if (String(section[field]).trim() === "") errors[String(field)] = REQUIRED;
  }
}

// What each DNS provider cannot do without.
export const DNS_PROVIDER_FIELDS: Readonly<Record<DnsProvider, readonly Field<CertificateSection>[]>> = {
  cloudflare: ["cloudflareApiToken"],
  route53: ["route53AccessKeyId", "route53SecretAccessKey", "route53Region", "route53HostedZoneId"],
  digitalocean: ["digitaloceanApiToken"],
  hetzner: ["hetznerApiKey"],
  rfc2136: ["rfc2136Nameserver", "rfc2136TsigKeyName", "rfc2136TsigAlgorithm", "rfc2136TsigSecret"],
};

// The notice e-mail registers the certificate account: a manual
// certificate has none.
export function domainErrors(domain: DomainSection, certificate: CertificateSection): ErrorMap {
  const errors: Record<string, string> = {};
  if (domain.domain.trim() === "") errors.domain = REQUIRED;
  if (certificate.method !== "manual") {
    const email = emailError(domain.noticeEmail);
    if (email) errors.noticeEmail = email;
  }
  return errors;
}

export function certificateErrors(certificate: CertificateSection): ErrorMap {
  const errors: Record<string, string> = {};
  if (certificate.method === "manual") {
    requireFilled(certificate, ["manualCertPath", "manualKeyPath"], errors);
  } else if (certificate.method === "automatic-dns") {
    requireFilled(certificate, DNS_PROVIDER_FIELDS[certificate.dnsProvider], errors);
  }
  return errors;
}

export function smtpErrors(smtp: SmtpSection): ErrorMap {
  const errors: Record<string, string> = {};
  if (smtp.host.trim() === "") errors.host = REQUIRED;
  if (smtp.port === 0) errors.port = REQUIRED;
  const from = emailError(smtp.from);
  if (from) errors.from = from;
  return errors;
}

export function adminErrors(admin: AdminSection): ErrorMap {
  const errors: Record<string, string> = {};
  requireFilled(admin, ["firstName", "lastName", "username"], errors);
  const email = emailError(admin.email);
  if (email) errors.email = email;
  return errors;
}

// "section." in front of every key of a section's errors.
export function prefixed(section: string, errors: ErrorMap): ErrorMap {
  return Object.fromEntries(Object.entries(errors).map(([key, text]) => [`${section}.${key}`, text]));
}

// Every local rule of the step, keyed "section.field".
export function configurationErrors(data: ConfigurationData): ErrorMap {
  return {
    ...prefixed("domain", domainErrors(data.domain, data.certificate)),
    ...prefixed("certificate", certificateErrors(data.certificate)),
    ...prefixed("smtp", smtpErrors(data.smtp)),
    ...prefixed("admin", adminErrors(data.admin)),
  };
}
