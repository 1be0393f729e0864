import type { ReactNode } from "react";
import { useTranslation } from "react-i18next";

import { Card } from "../../../kit/Card";
import { TextField } from "../../../kit/TextField";
import type { AdminSection } from "./data";

export function AdminAccountCard({
  admin,
  fieldError,
  readOnly,
  onField,
}: {
  admin: AdminSection;
  fieldError: (field: string) => ReactNode;
  readOnly: boolean;
  onField: (field: keyof AdminSection, value: string) => void;
}) {
  const { t } = useTranslation();
  const field = (
    name: keyof AdminSection,
    label: string,
    placeholder: string,
    extra: { type?: string; hint?: string } = {},
  ) => (
    <TextField
      type={extra.type}
      label={t(label)}
      placeholder={t(placeholder)}
      hint={extra.hint ? t(extra.hint) : undefined}
      value={admin[name]}
      onValueChange={(value) => onField(name, value)}
      error={fieldError(name)}
      disabled={readOnly}
      autoComplete="off"
    />
  );
  return (
    <Card title={t("AdminAccountCard.Title")}>
      <div className="field-grid">
        {field("firstName", "AdminAccountCard.FirstNameLabel", "AdminAccountCard.FirstNamePlaceholder")}
        {field("lastName", "AdminAccountCard.LastNameLabel", "AdminAccountCard.LastNamePlaceholder")}
      </div>
      {field("email", "AdminAccountCard.EmailLabel", "AdminAccountCard.EmailPlaceholder", {
        type: "email",
        hint: "AdminAccountCard.EmailHint",
      })}
      {field("username", "AdminAccountCard.UsernameLabel", "AdminAccountCard.UsernamePlaceholder")}
    </Card>
  );
}
