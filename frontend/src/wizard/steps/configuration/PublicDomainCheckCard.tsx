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
  methodError: string;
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
