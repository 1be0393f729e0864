import type { ReactNode } from "react";
import { useTranslation } from "react-i18next";

import { Button } from "../../../kit/Button";
import { Card, CheckedMark } from "../../../kit/Card";

// The card of the chosen certificate method: its Validate action and, once
// a check passed, the Verified mark in the header; below the card's intro
// text, the method's own error (a failed public domain check, or a
// certificate check that failed in a way no field explains) as an alert.
export function CertificateCard({
  textPrefix,
  validated,
  busy = false,
  intro,
  methodError,
  onValidate,
  children,
}: {
  textPrefix: "DnsProviderCard" | "PublicDomainCheckCard" | "UploadCertificateCard";
  validated: boolean;
  busy?: boolean;
  intro?: string;
  methodError: ReactNode;
  onValidate: () => void;
  children?: ReactNode;
}) {
  const { t } = useTranslation();
  return (
    <Card
      title={t(`${textPrefix}.Title`)}
      className="certificate-card"
      actions={
        <>
          {validated && (
            <CheckedMark text={t(`${textPrefix}.Verified`)} label={t("CertificateMethodCard.VerifiedAriaLabel")} />
          )}
          <Button busy={busy} onClick={onValidate}>
            {t(`${textPrefix}.Validate`)}
          </Button>
        </>
      }
    >
      {intro && <p className="card-text">{intro}</p>}
      {methodError && (
        <p className="card-alert" role="alert">
          {methodError}
        </p>
      )}
      {children}
    </Card>
  );
}
