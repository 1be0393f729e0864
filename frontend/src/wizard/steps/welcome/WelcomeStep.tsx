import { useId, useState } from "react";
import { useTranslation } from "react-i18next";

import { OutsideLink } from "../../../components/OutsideLink";
import { INSTALLATION_GUIDE_URL, privacyNoticeUrl, termsOfUseUrl } from "../../../links";
import { TextWithParts, withParts } from "../../../kit/TextWithParts";
import { ErrorText } from "../../ErrorText";
import type { StepProps } from "../../stepDefinition";
import { useWizard } from "../../WizardContext";
import { TelemetryNotice } from "./TelemetryNotice";

export function WelcomeStep({ data, errors, onChange }: StepProps<"welcome">) {
  const { t, i18n } = useTranslation();
  const { clearStepError } = useWizard();
  const [noticeOpen, setNoticeOpen] = useState(false);
  const telemetryId = useId();
  const locale = i18n.language;

  return (
    <div className="welcome">
      <header className="step-header">
        <h1>{t("WelcomeStep.Title")}</h1>
        <p>
          <TextWithParts
            i18nKey="WelcomeStep.Subtitle"
            parts={{
              installationGuide: (
                <OutsideLink href={INSTALLATION_GUIDE_URL}>{t("WelcomeStep.InstallationGuide")}</OutsideLink>
              ),
            }}
          />
        </p>
      </header>

      <div className="welcome__choices">
        <div>
          <label className="check">
            <input
              type="checkbox"
              checked={data.termsAccepted}
              aria-invalid={errors.termsAccepted ? true : undefined}
              onChange={(event) => {
                onChange("termsAccepted", event.target.checked);
                clearStepError("termsAccepted");
              }}
            />
            <span>
              <TextWithParts
                i18nKey="WelcomeStep.TermsAccept"
                parts={{
                  terms: <OutsideLink href={termsOfUseUrl(locale)}>{t("WelcomeStep.TermsLink")}</OutsideLink>,
                  privacy: <OutsideLink href={privacyNoticeUrl(locale)}>{t("WelcomeStep.PrivacyLink")}</OutsideLink>,
                }}
              />
            </span>
          </label>
          <ErrorText text={errors.termsAccepted} />
        </div>

        {/* The sentence's words label the box; "Learn more" stands outside
            the labels, so that it is named by its own words alone. */}
        <div className="check">
          <input
            id={telemetryId}
            type="checkbox"
            checked={data.telemetryEnabled}
            onChange={(event) => onChange("telemetryEnabled", event.target.checked)}
          />
          <span>
            {withParts(t("WelcomeStep.Telemetry", { learnMore: "{{learnMore}}" }), {
              learnMore: (
                <button type="button" className="link-button" onClick={() => setNoticeOpen(true)}>
                  {t("WelcomeStep.TelemetryLearnMore")}
                </button>
              ),
            }).map((part, index) =>
              typeof part === "string" ? (
                <label key={`words-${index}`} htmlFor={telemetryId}>
                  {part}
                </label>
              ) : (
                part
              ),
            )}
          </span>
        </div>
      </div>

      {noticeOpen && <TelemetryNotice onClose={() => setNoticeOpen(false)} />}
    </div>
  );
}
