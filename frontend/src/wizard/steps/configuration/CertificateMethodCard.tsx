import { useId } from "react";
import { useTranslation } from "react-i18next";

import { Card } from "../../../kit/Card";
import { CERTIFICATE_METHODS, type CertificateMethod } from "./data";

const METHOD_TEXTS: Readonly<Record<CertificateMethod, { label: string; hint: string }>> = {
  "automatic-dns": { label: "CertificateMethodCard.AutomaticDnsLabel", hint: "CertificateMethodCard.AutomaticDnsHint" },
  "automatic-http": {
    label: "CertificateMethodCard.AutomaticHttpLabel",
    hint: "CertificateMethodCard.AutomaticHttpHint",
  },
  manual: { label: "CertificateMethodCard.ManualLabel", hint: "CertificateMethodCard.ManualHint" },
};

export function CertificateMethodCard({
  method,
  readOnly,
  onMethod,
}: {
  method: CertificateMethod;
  readOnly: boolean;
  onMethod: (method: CertificateMethod) => void;
}) {
  const { t } = useTranslation();
  const name = useId();
  return (
    <Card title={t("CertificateMethodCard.Title")}>
      <div className="choice-list" role="radiogroup" aria-label={t("CertificateMethodCard.Title")}>
        {CERTIFICATE_METHODS.map((value) => {
          const hintId = `${name}-${value}-hint`;
          return (
            <label key={value} className={`choice${value === method ? " choice--chosen" : ""}`}>
              <input
                type="radio"
                name={name}
                value={value}
                checked={value === method}
                disabled={readOnly}
                onChange={() => onMethod(value)}
                aria-describedby={hintId}
              />
              <span className="choice__text">
                <span className="choice__label">{t(METHOD_TEXTS[value].label)}</span>
                <span className="choice__hint" id={hintId}>
                  {t(METHOD_TEXTS[value].hint)}
                </span>
              </span>
            </label>
          );
        })}
      </div>
    </Card>
  );
}
