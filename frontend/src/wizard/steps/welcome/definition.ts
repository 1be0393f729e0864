import type { ErrorMap } from "../../stepData";
import type { StepDefinition } from "../../stepDefinition";
import { welcomeDefaults } from "./data";
import { WelcomeStep } from "./WelcomeStep";

export const welcomeStep: StepDefinition<"welcome"> = {
  id: "welcome",
  Component: WelcomeStep,
  defaults: welcomeDefaults,
  validator: (data) => data.termsAccepted,
  errorCollector: (data): ErrorMap => (data.termsAccepted ? {} : { termsAccepted: "Validation.TermsNotAccepted" }),
};
