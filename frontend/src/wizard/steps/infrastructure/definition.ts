import type { StepDefinition } from "../../stepDefinition";
import { infrastructureDefaults } from "./data";
import { InfrastructureStep } from "./InfrastructureStep";

// Next runs the step's own check (it probes the machines), registered by the
// step while it is shown.
export const infrastructureStep: StepDefinition<"infrastructure"> = {
  id: "infrastructure",
  Component: InfrastructureStep,
  defaults: infrastructureDefaults,
};
