export const CERTIFICATE_METHODS = ["automatic-dns", "automatic-http", "manual"] as const;
export type CertificateMethod = (typeof CERTIFICATE_METHODS)[number];

export const DNS_PROVIDERS = ["cloudflare", "route53", "digitalocean", "hetzner", "rfc2136"] as const;
export type DnsProvider = (typeof DNS_PROVIDERS)[number];

export interface DomainSection {
  domain: string;
  noticeEmail: string;
}

export interface CertificateSection {
  method: CertificateMethod;
  dnsProvider: DnsProvider;
  cloudflareApiToken: string;
  route53AccessKeyId: string;
  route53SecretAccessKey: string;
  route53Region: string;
  route53HostedZoneId: string;
  digitaloceanApiToken: string;
  hetznerApiKey: string;
  rfc2136Nameserver: string;
  rfc2136TsigKeyName: string;
  rfc2136TsigAlgorithm: string;
  rfc2136TsigSecret: string;
  manualCertPath: string;
  manualKeyPath: string;
  validated?: boolean;
}

export interface SmtpSection {
  host: string;
  // The typed number; 0 when empty or not a number.
  port: number;
  username: string;
  password: string;
  from: string;
  // A field of the form only; never part of the document.
  fromName: string;
  useSsl: boolean;
  validated?: boolean;
}

export interface AdminSection {
  firstName: string;
  lastName: string;
  email: string;
  username: string;
}

export interface ConfigurationData {
  domain: DomainSection;
  certificate: CertificateSection;
  smtp: SmtpSection;
  admin: AdminSection;
}

export function certificateDefaults(): CertificateSection {
  return {
    method: "automatic-dns",
    dnsProvider: "cloudflare",
    cloudflareApiToken: "",
    route53AccessKeyId: "",
    route53SecretAccessKey: "",
    route53Region: "",
    route53HostedZoneId: "",
    digitaloceanApiToken: "",
    hetznerApiKey: "",
    rfc2136Nameserver: "",
    rfc2136TsigKeyName: "",
    rfc2136TsigAlgorithm: "",
    rfc2136TsigSecret: "",
    manualCertPath: "",
    manualKeyPath: "",
  };
}

export function configurationDefaults(): ConfigurationData {
  return {
    domain: { domain: "", noticeEmail: "" },
    certificate: certificateDefaults(),
    smtp: { host: "", port: 587, username: "", password: "", from: "", fromName: "", useSsl: false },
    admin: { firstName: "", lastName: "", email: "", username: "" },
  };
}
