import { useCallback, useEffect, useMemo } from "react";
import { useTranslation } from "react-i18next";

import { WizardLayout } from "../components/WizardLayout";
import { DropZone } from "../kit/DropZone";
import { NotificationScope, useNotifications } from "../kit/notifications";
import type { StepId } from "../steps";
import type { StepDefinition, StepDefinitions } from "./stepDefinition";
import { STEP_DEFINITIONS } from "./steps";
import { useWizardState, type WizardStateHandle } from "./useWizardState";
import { useWizard, WizardContext } from "./WizardContext";
import { isYamlFile } from "./yamlFiles";

// The current step's content, re-created whenever the answers are replaced
// whole; inside it the wizard's operations act on this step, and the notices
// it raises are the step's.
function CurrentStep({
  definitions,
  forStep,
}: {
  definitions: StepDefinitions;
  forStep: WizardStateHandle["forStep"];
}) {
  const wizard = useWizard();
  const id = wizard.currentStepId;
  const { Component } = definitions[id] as unknown as StepDefinition<StepId>;
  const bound = useMemo(() => forStep(id), [forStep, id]);
  const onChange = useCallback(
    (key: PropertyKey, value: unknown) => bound.onFormValueChange(String(key), value),
    [bound],
  );
  return (
    <WizardContext.Provider value={bound}>
      <NotificationScope name={id}>
        <Component
          key={`${id}:${wizard.dataGeneration}`}
          data={wizard.stepData[id]}
          errors={wizard.stepErrors[id]}
          onChange={onChange}
          onImportConfig={wizard.onImportConfig}
          onNext={wizard.goNext}
          stepData={wizard.stepData}
          installCompleted={wizard.installCompleted}
        />
      </NotificationScope>
    </WizardContext.Provider>
  );
}

// The whole wizard is a drop zone for a YAML configuration while the Apps
// step is shown.
export function Wizard({ definitions = STEP_DEFINITIONS }: { definitions?: StepDefinitions }) {
  const { t } = useTranslation();
  const notifications = useNotifications();
  const { value, forStep, onDropFiles } = useWizardState(definitions);
  const { currentStepId } = value;

  // A step's notices are about that step: leaving it takes them away, so
  // that they do not pile up above the next steps.
  const { closeScope } = notifications;
  useEffect(() => () => closeScope(currentStepId), [closeScope, currentStepId]);

  return (
    <WizardContext.Provider value={value}>
      <DropZone
        className="wizard-drop-zone"
        enabled={value.currentStepId === "modules"}
        accepts={isYamlFile}
        overlayText={t("Wizard.DropOverlay")}
        onDrop={onDropFiles}
      >
        <WizardLayout>
          <CurrentStep definitions={definitions} forStep={forStep} />
        </WizardLayout>
      </DropZone>
    </WizardContext.Provider>
  );
}
