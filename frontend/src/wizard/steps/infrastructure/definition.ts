import { placeholderStep } from "../../StepPlaceholder";
import type { StepDefinition } from "../../stepDefinition";
import { infrastructureDefaults } from "./data";

export const infrastructureStep: StepDefinition<"infrastructure"> = {
  id: "infrastructure",
  Component: placeholderStep("infrastructure"),
  defaults: infrastructureDefaults,
};
