import { placeholderStep } from "../../StepPlaceholder";
import type { StepDefinition } from "../../stepDefinition";
import { configurationDefaults } from "./data";

export const configurationStep: StepDefinition<"configuration"> = {
  id: "configuration",
  Component: placeholderStep("configuration"),
  defaults: configurationDefaults,
};
