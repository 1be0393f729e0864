import type { ReactNode } from "react";
import { useTranslation } from "react-i18next";

import { FilePathField } from "../../../kit/FilePathField";
import { CertificateCard } from "./CertificateCard";
import type { CertificateSection } from "./data";

export function UploadCertificateCard({
  certificate,
  fieldError,
  busy,
  readOnly,
  onField,
  onValidate,
}: {
  certificate: CertificateSection;
  fieldError: (field: string) => ReactNode;
  busy: boolean;
  readOnly: boolean;
  onField: (field: "manualCertPath" | "manualKeyPath", value: string) => void;
  onValidate: () => void;
}) {
  const { t } = useTranslation();
  return (
    <CertificateCard
      textPrefix="UploadCertificateCard"
      validated={certificate.validated === true}
      busy={busy}
      intro={t("UploadCertificateCard.Intro")}
      methodError={fieldError("method")}
      onValidate={onValidate}
    >
      <FilePathField
        label={t("UploadCertificateCard.CertFileLabel")}
        placeholder={t("UploadCertificateCard.CertFilePlaceholder")}
        value={certificate.manualCertPath}
        onValueChange={(value) => onField("manualCertPath", value)}
        onPick={(path) => onField("manualCertPath", path)}
        error={fieldError("manualCertPath")}
        disabled={readOnly}
        autoComplete="off"
        spellCheck={false}
      />
      <FilePathField
        label={t("UploadCertificateCard.KeyFileLabel")}
        placeholder={t("UploadCertificateCard.KeyFilePlaceholder")}
        value={certificate.manualKeyPath}
        onValueChange={(value) => onField("manualKeyPath", value)}
        onPick={(path) => onField("manualKeyPath", path)}
        error={fieldError("manualKeyPath")}
        disabled={readOnly}
        autoComplete="off"
        spellCheck={false}
      />
    </CertificateCard>
  );
}
