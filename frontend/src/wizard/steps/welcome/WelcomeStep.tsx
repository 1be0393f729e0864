import { useTranslation } from "react-i18next";

import { TextWithParts } from "../../../kit/TextWithParts";
import { ErrorText } from "../../ErrorText";
import type { StepProps } from "../../stepDefinition";
import { StepPlaceholder } from "../../StepPlaceholder";
import { useWizard } from "../../WizardContext";

// The terms check box alone for now; the links, the telemetry opt-in and its
// notice come with the step's own content.
export function WelcomeStep({ data, errors, onChange }: StepProps<"welcome">) {
  const { t } = useTranslation();
  const { clearStepError } = useWizard();
  return (
    <>
      <StepPlaceholder id="welcome" />
      <label className="check">
        <input
          type="checkbox"
          checked={data.termsAccepted}
          onChange={(event) => {
            onChange("termsAccepted", event.target.checked);
            clearStepError("termsAccepted");
          }}
        />
        <span>
          <TextWithParts
            i18nKey="WelcomeStep.TermsAccept"
            parts={{ terms: t("WelcomeStep.TermsLink"), privacy: t("WelcomeStep.PrivacyLink") }}
          />
        </span>
      </label>
      <ErrorText text={errors.termsAccepted} />
    </>
  );
}
