import { useEffect, useRef, type ReactNode } from "react";
import { useTranslation } from "react-i18next";

import { NotificationPlace } from "../kit/notifications";
import { Spinner } from "../kit/Spinner";
import { useWizard } from "../wizard/WizardContext";
import { StepBar } from "./StepBar";
import { WizardFooter } from "./WizardFooter";

// The step bar beside the current step's content (a spinner until the
// start-up data is loaded), with the footer below it. The notices that fade
// lie in the step bar's room below its entries.
export function WizardLayout({ children }: { children: ReactNode }) {
  const { t } = useTranslation();
  const wizard = useWizard();
  const content = useRef<HTMLElement>(null);

  useEffect(() => {
    if (content.current) content.current.scrollTop = 0;
  }, [wizard.currentStep]);

  return (
    <div className="wizard">
      <div className="wizard__steps">
        <nav aria-label={t("WizardLayout.StepsAriaLabel")}>
          <StepBar currentStep={wizard.currentStep} completedSteps={wizard.completedSteps} onSelect={wizard.goToStep} />
        </nav>
        <NotificationPlace className="wizard__notices" />
        <img className="wizard__logo" src="/logo.svg" alt="" width={32} height={32} />
      </div>
      <main className="wizard__content">
        <section ref={content} className="wizard__step" data-step={wizard.currentStepId}>
          {wizard.startupDataLoaded ? (
            children
          ) : (
            <div className="wizard__loading">
              <Spinner />
            </div>
          )}
        </section>
        {wizard.currentStepId !== "install" && <WizardFooter />}
      </main>
    </div>
  );
}
