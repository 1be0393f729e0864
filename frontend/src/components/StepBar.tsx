import { useTranslation } from "react-i18next";

import { STEPS } from "../steps";

interface StepBarProps {
  currentStep: number;
  completedSteps: ReadonlySet<number>;
  onSelect: (index: number) => void;
}

export function StepBar({ currentStep, completedSteps, onSelect }: StepBarProps) {
  const { t } = useTranslation();
  return (
    <ol className="step-bar">
      {STEPS.map((step, index) => {
        const done = completedSteps.has(index);
        const selectable = index !== currentStep && (done || index < currentStep);
        return (
          <li
            key={step.id}
            className={`step-bar__entry${done ? " step-bar__entry--done" : ""}`}
            aria-current={index === currentStep ? "step" : undefined}
          >
            <button type="button" disabled={!selectable} onClick={() => onSelect(index)}>
              <span className="step-bar__number">{index + 1}</span>
              {t(step.labelKey)}
            </button>
          </li>
        );
      })}
    </ol>
  );
}
