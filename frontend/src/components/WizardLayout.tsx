import { useState } from "react";
import { useTranslation } from "react-i18next";

import { STEPS } from "../steps";
import { StepBar } from "./StepBar";
import { WizardFooter } from "./WizardFooter";

// The page skeleton: the step bar beside the current step's content, with the
// footer below it. The steps' own content comes with the wizard.
export function WizardLayout() {
  const { t } = useTranslation();
  const [currentStep, setCurrentStep] = useState(0);
  const [completedSteps, setCompletedSteps] = useState<ReadonlySet<number>>(new Set());
  const step = STEPS[currentStep];

  const goNext = () => {
    setCompletedSteps((done) => new Set(done).add(currentStep));
    setCurrentStep((index) => Math.min(index + 1, STEPS.length - 1));
  };
  const goPrev = () => setCurrentStep((index) => Math.max(index - 1, 0));

  return (
    <div className="wizard">
      <nav className="wizard__steps" aria-label={t("WizardLayout.StepsAriaLabel")}>
        <StepBar currentStep={currentStep} completedSteps={completedSteps} onSelect={setCurrentStep} />
        <img className="wizard__logo" src="/logo.svg" alt="" width={32} height={32} />
      </nav>
      <main className="wizard__content">
        <section className="wizard__step" data-step={step.id}>
          <h1>{t(step.labelKey)}</h1>
        </section>
        {step.id !== "install" && (
          <WizardFooter
            isFirstStep={currentStep === 0}
            isReviewStep={step.id === "review"}
            onBack={goPrev}
            onNext={goNext}
          />
        )}
      </main>
    </div>
  );
}
