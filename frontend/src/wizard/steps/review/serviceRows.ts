// The configured services as the Review step lists them: each connected
// with its value, or pending and not configured.
import type { ConfigurationData } from "../configuration/data";

// Names of the DNS providers a certificate can be issued through; gcp and
// azure are not offered by the form but name themselves here all the same.
const DNS_PROVIDER_NAMES: ReadonlyMap<string, string> = new Map([
  ["cloudflare", "Cloudflare"],
  ["route53", "AWS Route53"],
  ["digitalocean", "DigitalOcean DNS"],
  ["hetzner", "Hetzner DNS"],
  ["rfc2136", "RFC2136 Generic DNS"],
  ["gcp", "Google Cloud DNS"],
  ["azure", "Azure DNS"],
]);

export function dnsProviderName(provider: string): string {
  return DNS_PROVIDER_NAMES.get(provider) ?? provider;
}

// A value is either text as it stands (a domain, a host: outside text) or a
// text key.
export type RowValue = { text: string } | { key: string };

export interface ServiceRow {
  labelKey: string;
  connected: boolean;
  value: RowValue;
}

const NOT_CONFIGURED: RowValue = { key: "ServiceStatusRows.NotConfigured" };

function certificateValue(configuration: ConfigurationData): RowValue {
  const { certificate } = configuration;
  switch (certificate.method) {
    case "automatic-dns":
      return { text: dnsProviderName(certificate.dnsProvider) };
    case "automatic-http":
      return { key: "ServiceStatusRows.CertificateMethodPublicDomainCheck" };
    case "manual":
      return { key: "ServiceStatusRows.CertificateMethodUploaded" };
  }
}

export function serviceRows(configuration: ConfigurationData): ServiceRow[] {
  const domain = configuration.domain.domain.trim();
  const { certificate, smtp } = configuration;
  const certificateReady =
    certificate.method === "manual"
      ? certificate.manualCertPath.trim() !== "" && certificate.manualKeyPath.trim() !== ""
      : domain !== "";
  const smtpHost = smtp.host.trim();
  return [
    {
      labelKey: "ServiceStatusRows.Domain",
      connected: domain !== "",
      value: domain ? { text: domain } : NOT_CONFIGURED,
    },
    {
      labelKey: "ServiceStatusRows.SslCertificate",
      connected: certificateReady,
      value: certificateReady ? certificateValue(configuration) : NOT_CONFIGURED,
    },
    {
      labelKey: "ServiceStatusRows.SmtpHost",
      connected: smtpHost !== "",
      value: smtpHost ? { text: `${smtpHost}:${smtp.port}` } : NOT_CONFIGURED,
    },
  ];
}
