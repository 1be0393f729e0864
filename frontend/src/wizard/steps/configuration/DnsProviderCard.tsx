import { useId, type ReactNode } from "react";
import { useTranslation } from "react-i18next";

import { TextField } from "../../../kit/TextField";
import { CertificateCard } from "./CertificateCard";
import { DNS_PROVIDERS, type CertificateSection, type DnsProvider } from "./data";
import type { CertificateField } from "./certificateFields";

interface ProviderField {
  field: CertificateField;
  label: string;
  placeholder: string;
  // Tokens, keys and secrets are typed into password inputs: never shown.
  secret?: boolean;
}

const PROVIDER_LABELS: Readonly<Record<DnsProvider, string>> = {
  cloudflare: "DnsProviderCard.ProviderCloudflare",
  route53: "DnsProviderCard.ProviderRoute53",
  digitalocean: "DnsProviderCard.ProviderDigitalocean",
  hetzner: "DnsProviderCard.ProviderHetzner",
  rfc2136: "DnsProviderCard.ProviderRfc2136",
};

const PROVIDER_FIELDS: Readonly<Record<DnsProvider, readonly ProviderField[]>> = {
  cloudflare: [
    {
      field: "cloudflareApiToken",
      label: "DnsProviderCard.ApiTokenLabel",
      placeholder: "DnsProviderCard.CloudflareApiTokenPlaceholder",
      secret: true,
    },
  ],
  route53: [
    {
      field: "route53AccessKeyId",
      label: "DnsProviderCard.AccessKeyIdLabel",
      placeholder: "DnsProviderCard.AccessKeyIdPlaceholder",
    },
    {
      field: "route53SecretAccessKey",
      label: "DnsProviderCard.SecretAccessKeyLabel",
      placeholder: "DnsProviderCard.SecretAccessKeyPlaceholder",
      secret: true,
    },
    { field: "route53Region", label: "DnsProviderCard.RegionLabel", placeholder: "DnsProviderCard.RegionPlaceholder" },
    {
      field: "route53HostedZoneId",
      label: "DnsProviderCard.HostedZoneIdLabel",
      placeholder: "DnsProviderCard.HostedZoneIdPlaceholder",
    },
  ],
  digitalocean: [
    {
      field: "digitaloceanApiToken",
      label: "DnsProviderCard.ApiTokenLabel",
      placeholder: "DnsProviderCard.DigitaloceanApiTokenPlaceholder",
      secret: true,
    },
  ],
  hetzner: [
    {
      field: "hetznerApiKey",
      label: "DnsProviderCard.ApiTokenLabel",
      placeholder: "DnsProviderCard.HetznerApiTokenPlaceholder",
      secret: true,
    },
  ],
  rfc2136: [
    {
      field: "rfc2136Nameserver",
      label: "DnsProviderCard.NameserverLabel",
      placeholder: "DnsProviderCard.NameserverPlaceholder",
    },
    {
      field: "rfc2136TsigKeyName",
      label: "DnsProviderCard.TsigKeyNameLabel",
      placeholder: "DnsProviderCard.TsigKeyNamePlaceholder",
    },
    {
      field: "rfc2136TsigAlgorithm",
      label: "DnsProviderCard.TsigAlgorithmLabel",
      placeholder: "DnsProviderCard.TsigAlgorithmPlaceholder",
    },
    {
      field: "rfc2136TsigSecret",
      label: "DnsProviderCard.TsigSecretLabel",
      placeholder: "DnsProviderCard.TsigSecretPlaceholder",
      secret: true,
    },
  ],
};

export function DnsProviderCard({
  certificate,
  fieldError,
  readOnly,
  onField,
  onValidate,
}: {
  certificate: CertificateSection;
  // The shown error of a certificate field ("method" included).
  fieldError: (field: string) => ReactNode;
  readOnly: boolean;
  onField: (field: CertificateField | "dnsProvider", value: string) => void;
  onValidate: () => void;
}) {
  const { t } = useTranslation();
  const selectId = useId();
  const provider = certificate.dnsProvider;
  return (
    <CertificateCard
      textPrefix="DnsProviderCard"
      validated={certificate.validated === true}
      methodError={fieldError("method")}
      onValidate={onValidate}
    >
      <div className="field">
        <label className="field__label" htmlFor={selectId}>
          {t("DnsProviderCard.ProviderLabel")}
        </label>
        <div className="field__control">
          <select
            id={selectId}
            className="field__input"
            value={provider}
            disabled={readOnly}
            onChange={(event) => onField("dnsProvider", event.target.value)}
          >
            {DNS_PROVIDERS.map((value) => (
              <option key={value} value={value}>
                {t(PROVIDER_LABELS[value])}
              </option>
            ))}
          </select>
        </div>
      </div>
      {/* One field a row: a pasted token or secret, and its placeholder, need the width. */}
      <div className="field-grid field-grid--one-column">
        {PROVIDER_FIELDS[provider].map(({ field, label, placeholder, secret }) => (
          <TextField
            key={field}
            type={secret ? "password" : "text"}
            label={t(label)}
            placeholder={t(placeholder)}
            value={certificate[field]}
            onValueChange={(value) => onField(field, value)}
            error={fieldError(field)}
            disabled={readOnly}
            autoComplete="off"
            spellCheck={false}
          />
        ))}
      </div>
    </CertificateCard>
  );
}
