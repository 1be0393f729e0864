import type { ReactNode } from "react";
import { useTranslation } from "react-i18next";

import { Card } from "../../../kit/Card";
import { TextField } from "../../../kit/TextField";
import type { DomainSection } from "./data";

export function DeploymentDomainCard({
  domain,
  domainError,
  noticeEmailError,
  readOnly,
  onField,
  onDomainBlur,
}: {
  domain: DomainSection;
  domainError: ReactNode;
  noticeEmailError: ReactNode;
  readOnly: boolean;
  onField: (field: keyof DomainSection, value: string) => void;
  onDomainBlur: () => void;
}) {
  const { t } = useTranslation();
  return (
    <Card title={t("DeploymentDomainCard.Title")}>
      <TextField
        label={t("DeploymentDomainCard.DomainLabel")}
        placeholder={t("DeploymentDomainCard.DomainPlaceholder")}
        hint={t("DeploymentDomainCard.DomainHint")}
        value={domain.domain}
        onValueChange={(value) => onField("domain", value)}
        onBlur={onDomainBlur}
        error={domainError}
        disabled={readOnly}
        autoComplete="off"
        spellCheck={false}
      />
      <TextField
        type="email"
        label={t("DeploymentDomainCard.NoticeEmailLabel")}
        placeholder={t("DeploymentDomainCard.NoticeEmailPlaceholder")}
        hint={t("DeploymentDomainCard.NoticeEmailHint")}
        value={domain.noticeEmail}
        onValueChange={(value) => onField("noticeEmail", value)}
        error={noticeEmailError}
        disabled={readOnly}
        autoComplete="off"
      />
    </Card>
  );
}
