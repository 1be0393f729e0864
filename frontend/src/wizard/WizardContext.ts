import { createContext, useContext } from "react";

import type { ConfigDocument } from "../document/configDocument";
import type { StepId } from "../steps";
import type { ErrorMap, StepData } from "./stepData";
import type { WizardState } from "./wizardReducer";

// Answers true to let Next advance.
export type BeforeNextCheck = () => Promise<boolean>;

// The wizard state (wizardReducer.ts) with its derived values and
// operations.
export interface WizardContextValue extends WizardState {
  currentStepId: StepId;
  isFirstStep: boolean;
  isLastStep: boolean;

  goNext: () => Promise<void>;
  goPrev: () => void;
  goToStep: (index: number) => void;
  // Inside a step's content these act on that step; elsewhere on the current
  // one.
  onFormValueChange: (key: string, value: unknown) => void;
  clearStepError: (key: string) => void;
  setStepErrors: (errors: ErrorMap) => void;
  registerBeforeNext: (check: BeforeNextCheck | null) => void;
  replaceStepData: (stepData: StepData) => void;
  onImportConfig: (files: ArrayLike<File>) => Promise<void>;
  // `document` is the one the completed run installed.
  setInstallCompleted: (value: boolean, document?: ConfigDocument) => void;
  // The configuration document of the current answers; null when an answer
  // cannot be sent (the wizard then shows it at its field). `forExport`
  // builds it for download_config, whose flag is always false.
  buildDocument: (options?: { forExport?: boolean }) => ConfigDocument | null;
}

export const WizardContext = createContext<WizardContextValue | null>(null);

export function useWizard(): WizardContextValue {
  const value = useContext(WizardContext);
  if (!value) throw new Error("useWizard must be used within a WizardContext.Provider");
  return value;
}
