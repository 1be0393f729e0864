// The wizard's steps, in order. What each step shows and checks is its
// definition in wizard/steps/<id>/.
export const STEPS = [
  { id: "welcome", labelKey: "WizardLayout.StepWelcome" },
  { id: "modules", labelKey: "WizardLayout.StepModules" },
  { id: "infrastructure", labelKey: "WizardLayout.StepInfrastructure" },
  { id: "configuration", labelKey: "WizardLayout.StepConfiguration" },
  { id: "review", labelKey: "WizardLayout.StepReview" },
  { id: "install", labelKey: "WizardLayout.StepInstall" },
] as const;

export type StepId = (typeof STEPS)[number]["id"];

export const STEP_IDS: readonly StepId[] = STEPS.map((step) => step.id);
