import type { CertificateSection } from "./data";

// The certificate fields typed as text: credentials, resolver settings and
// the two file paths.
export type CertificateField = Exclude<keyof CertificateSection, "method" | "dnsProvider" | "validated">;
