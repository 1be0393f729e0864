import type { ComponentType } from "react";
import { useTranslation } from "react-i18next";

import { STEPS, type StepId } from "../steps";
import type { StepProps } from "./stepDefinition";

// The heading of a step.
export function StepPlaceholder({ id }: { id: StepId }) {
  const { t } = useTranslation();
  const step = STEPS.find((entry) => entry.id === id);
  return (
    <header className="step-header">
      <h1>{step ? t(step.labelKey) : id}</h1>
    </header>
  );
}

// Stands for a step whose content is still to be built: its heading alone.
export function placeholderStep<Id extends StepId>(id: Id): ComponentType<StepProps<Id>> {
  function PlaceholderStep() {
    return <StepPlaceholder id={id} />;
  }
  PlaceholderStep.displayName = `PlaceholderStep(${id})`;
  return PlaceholderStep;
}
