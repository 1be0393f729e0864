import { useRef, useState } from "react";
import { useTranslation } from "react-i18next";

import { downloadConfig } from "../backEndCommands";
import { Button } from "../kit/Button";
import { LanguageSelect } from "../locale/LanguageSelect";
import { useWizard } from "../wizard/WizardContext";

// Runs one action at a time: further clicks while it runs are ignored.
function useSerialAction(action: () => Promise<void>): [() => void, boolean] {
  const [busy, setBusy] = useState(false);
  const running = useRef(false);
  const run = () => {
    if (running.current) return;
    running.current = true;
    setBusy(true);
    void action()
      .catch((error: unknown) => console.error(error))
      .finally(() => {
        running.current = false;
        setBusy(false);
      });
  };
  return [run, busy];
}

export function WizardFooter() {
  const { t } = useTranslation();
  const wizard = useWizard();
  const isReview = wizard.currentStepId === "review";

  const [next, nextBusy] = useSerialAction(() => wizard.goNext());
  const [install, installBusy] = useSerialAction(() => {
    wizard.setInstallCompleted(false);
    return wizard.goNext();
  });
  const [download, downloadBusy] = useSerialAction(async () => {
    const config = wizard.buildDocument({ forExport: true });
    if (!config) return;
    try {
      await downloadConfig(config);
    } catch (error) {
      console.error("Failed to download config:", error);
    }
  });

  return (
    <footer className="wizard-footer">
      <div className="wizard-footer__start">
        {wizard.isFirstStep ? <LanguageSelect /> : <Button onClick={wizard.goPrev}>{t("WizardFooter.Back")}</Button>}
      </div>
      <div className="wizard-footer__end">
        {isReview ? (
          <>
            <Button busy={downloadBusy} onClick={download}>
              {t("WizardFooter.DownloadConfig")}
            </Button>
            <Button variant="primary" busy={installBusy} onClick={install}>
              {t("WizardFooter.Install")}
            </Button>
          </>
        ) : (
          <Button variant="primary" busy={nextBusy} onClick={next}>
            {t("WizardFooter.Next")}
          </Button>
        )}
      </div>
    </footer>
  );
}
