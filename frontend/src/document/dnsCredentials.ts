import type { DnsProvider } from "../wizard/steps/configuration/data";

export type CredentialField =
  | "cloudflareApiToken"
  | "route53AccessKeyId"
  | "route53SecretAccessKey"
  | "digitaloceanApiToken"
  | "hetznerApiKey"
  | "rfc2136TsigSecret";

// Each provider's credentials: the document's key and the answer holding it.
export const DNS_CREDENTIAL_FIELDS: Readonly<Record<DnsProvider, readonly (readonly [string, CredentialField])[]>> = {
  cloudflare: [["api-token", "cloudflareApiToken"]],
  route53: [
    ["access-key-id", "route53AccessKeyId"],
    ["secret-access-key", "route53SecretAccessKey"],
  ],
  digitalocean: [["access-token", "digitaloceanApiToken"]],
  hetzner: [["api-key", "hetznerApiKey"]],
  rfc2136: [["tsig-secret", "rfc2136TsigSecret"]],
};
