import { placeholderStep } from "../../StepPlaceholder";
import type { StepDefinition } from "../../stepDefinition";
import { noAnswers } from "../../stepData";

export const installStep: StepDefinition<"install"> = {
  id: "install",
  Component: placeholderStep("install"),
  defaults: noAnswers,
};
