import type { ReactNode } from "react";
import { useTranslation } from "react-i18next";

import { CertificateCard } from "./CertificateCard";

export function PublicDomainCheckCard({
  validated,
  busy,
  methodError,
  onValidate,
}: {
  validated: boolean;
  busy: boolean;
  methodError: ReactNode;
  onValidate: () => void;
}) {
  const { t } = useTranslation();
  return (
    <CertificateCard
      textPrefix="PublicDomainCheckCard"
      validated={validated}
      busy={busy}
      intro={t("PublicDomainCheckCard.Intro")}
      methodError={methodError}
      onValidate={onValidate}
    />
  );
}
