// Every step's definition, by id; the order is the step table's (steps.ts).
import type { StepData } from "../stepData";
import type { StepDefinitions } from "../stepDefinition";
import { configurationStep } from "./configuration/definition";
import { infrastructureStep } from "./infrastructure/definition";
import { installStep } from "./install/definition";
import { modulesStep } from "./modules/definition";
import { reviewStep } from "./review/definition";
import { welcomeStep } from "./welcome/definition";

export const STEP_DEFINITIONS: StepDefinitions = {
  welcome: welcomeStep,
  modules: modulesStep,
  infrastructure: infrastructureStep,
  configuration: configurationStep,
  review: reviewStep,
  install: installStep,
};

export function defaultStepData(): StepData {
  return {
    welcome: STEP_DEFINITIONS.welcome.defaults(),
    modules: STEP_DEFINITIONS.modules.defaults(),
    infrastructure: STEP_DEFINITIONS.infrastructure.defaults(),
    configuration: STEP_DEFINITIONS.configuration.defaults(),
    review: STEP_DEFINITIONS.review.defaults(),
    install: STEP_DEFINITIONS.install.defaults(),
  };
}
