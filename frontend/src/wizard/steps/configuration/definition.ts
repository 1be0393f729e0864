import type { StepDefinition } from "../../stepDefinition";
import { ConfigurationStep } from "./ConfigurationStep";
import { configurationDefaults } from "./data";
import { configurationErrors } from "./rules";

// While the step is shown its before-next check decides; the rules stand
// here for a Next without it.
export const configurationStep: StepDefinition<"configuration"> = {
  id: "configuration",
  Component: ConfigurationStep,
  defaults: configurationDefaults,
  validator: (data) => Object.keys(configurationErrors(data)).length === 0,
  errorCollector: configurationErrors,
};
