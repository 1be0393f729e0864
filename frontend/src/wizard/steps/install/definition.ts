import type { StepDefinition } from "../../stepDefinition";
import { noAnswers } from "../../stepData";
import { InstallStep } from "./InstallStep";

export const installStep: StepDefinition<"install"> = {
  id: "install",
  Component: InstallStep,
  defaults: noAnswers,
};
