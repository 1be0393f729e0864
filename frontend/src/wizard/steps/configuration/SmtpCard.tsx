import { useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";

import { Button } from "../../../kit/Button";
import { Card, CheckedMark } from "../../../kit/Card";
import { TextField } from "../../../kit/TextField";
import type { SmtpSection } from "./data";

export type SmtpField = Exclude<keyof SmtpSection, "validated">;

// The port as stored: the typed number, 0 when the text is empty or no
// number.
export function portOf(text: string): number {
  const port = text.trim() === "" ? 0 : Number(text);
  return Number.isFinite(port) ? port : 0;
}

export function SmtpCard({
  smtp,
  fieldError,
  busy,
  readOnly,
  onField,
  onValidate,
}: {
  smtp: SmtpSection;
  // The shown error of an SMTP field or of "__all__".
  fieldError: (field: string) => ReactNode;
  busy: boolean;
  readOnly: boolean;
  onField: <Field extends SmtpField>(field: Field, value: SmtpSection[Field]) => void;
  onValidate: () => void;
}) {
  const { t } = useTranslation();
  // The port field keeps what was typed; the answers keep its number.
  const [portText, setPortText] = useState(smtp.port === 0 ? "" : String(smtp.port));
  const whole = fieldError("__all__");
  return (
    <Card
      title={t("SmtpCard.Title")}
      actions={
        <>
          {smtp.validated === true && (
            <CheckedMark text={t("SmtpCard.Connected")} label={t("SmtpCard.ConnectedAriaLabel")} />
          )}
          <Button busy={busy} onClick={onValidate}>
            {t("SmtpCard.Validate")}
          </Button>
        </>
      }
    >
      <p className="card-text">{t("SmtpCard.Hint")}</p>
      {whole && (
        <p className="card-alert" role="alert">
          {whole}
        </p>
      )}
      <div className="field-grid field-grid--host-port">
        <TextField
          label={t("SmtpCard.HostLabel")}
          placeholder={t("SmtpCard.HostPlaceholder")}
          value={smtp.host}
          onValueChange={(value) => onField("host", value)}
          error={fieldError("host")}
          disabled={readOnly}
          autoComplete="off"
          spellCheck={false}
        />
        <TextField
          type="number"
          min={1}
          max={65535}
          label={t("SmtpCard.PortLabel")}
          placeholder={t("SmtpCard.PortPlaceholder")}
          value={portText}
          onValueChange={(value) => {
            setPortText(value);
            onField("port", portOf(value));
          }}
          error={fieldError("port")}
          disabled={readOnly}
        />
      </div>
      <div className="field-grid">
        <TextField
          label={t("SmtpCard.UsernameLabel")}
          placeholder={t("SmtpCard.OptionalPlaceholder")}
          value={smtp.username}
          onValueChange={(value) => onField("username", value)}
          error={fieldError("username")}
          disabled={readOnly}
          autoComplete="off"
          spellCheck={false}
        />
        <TextField
          type="password"
          label={t("SmtpCard.PasswordLabel")}
          placeholder={t("SmtpCard.OptionalPlaceholder")}
          value={smtp.password}
          onValueChange={(value) => onField("password", value)}
          error={fieldError("password")}
          disabled={readOnly}
          autoComplete="off"
        />
        <TextField
          type="email"
          label={t("SmtpCard.FromLabel")}
          placeholder={t("SmtpCard.FromPlaceholder")}
          value={smtp.from}
          onValueChange={(value) => onField("from", value)}
          error={fieldError("from")}
          disabled={readOnly}
          autoComplete="off"
        />
        <TextField
          label={t("SmtpCard.FromNameLabel")}
          value={smtp.fromName}
          onValueChange={(value) => onField("fromName", value)}
          error={fieldError("fromName")}
          disabled={readOnly}
          autoComplete="off"
        />
      </div>
      <label className="check">
        <input
          type="checkbox"
          checked={smtp.useSsl}
          disabled={readOnly}
          onChange={(event) => onField("useSsl", event.target.checked)}
        />
        <span>{t("SmtpCard.UseSsl")}</span>
      </label>
    </Card>
  );
}
