import { useTranslation } from "react-i18next";

interface WizardFooterProps {
  isFirstStep: boolean;
  isReviewStep: boolean;
  onBack: () => void;
  onNext: () => void;
}

export function WizardFooter({ isFirstStep, isReviewStep, onBack, onNext }: WizardFooterProps) {
  const { t } = useTranslation();
  return (
    <footer className="wizard-footer">
      <div>
        {!isFirstStep && (
          <button type="button" onClick={onBack}>
            {t("WizardFooter.Back")}
          </button>
        )}
      </div>
      <div>
        <button type="button" className="primary" onClick={onNext}>
          {isReviewStep ? t("WizardFooter.Install") : t("WizardFooter.Next")}
        </button>
      </div>
    </footer>
  );
}
