// The answers of the whole wizard: one object per step id.
import type { StepId } from "../steps";
import type { ConfigurationData } from "./steps/configuration/data";
import type { InfrastructureData } from "./steps/infrastructure/data";
import type { ModulesData } from "./steps/modules/data";
import type { WelcomeData } from "./steps/welcome/data";

// Review and Install keep no answers of their own.
export type NoAnswers = Record<string, never>;

export interface StepDataMap {
  welcome: WelcomeData;
  modules: ModulesData;
  infrastructure: InfrastructureData;
  configuration: ConfigurationData;
  review: NoAnswers;
  install: NoAnswers;
}

export type StepData = { [Id in StepId]: StepDataMap[Id] };

// Field key (a dotted path relative to the step, such as "ssh.ssh_user" or
// "control_plane_nodes.2") to the text shown there: a text key or a literal
// message.
export type ErrorMap = Readonly<Record<string, string>>;

export type StepErrors = { [Id in StepId]: ErrorMap };

export function noAnswers(): NoAnswers {
  return {};
}
