// What a step brings to the wizard. Each step's definition lives in its own
// folder (wizard/steps/<id>/definition.ts) and is listed once in
// wizard/steps/index.ts.
import type { ComponentType } from "react";

import type { StepId } from "../steps";
import type { ErrorMap, StepData, StepDataMap } from "./stepData";

// What the wizard hands the step's component.
export interface StepProps<Id extends StepId> {
  data: StepDataMap[Id];
  errors: ErrorMap;
  // Sets one key of this step's answers.
  onChange: <Key extends keyof StepDataMap[Id]>(key: Key, value: StepDataMap[Id][Key]) => void;
  onImportConfig: (files: ArrayLike<File>) => Promise<void>;
  onNext: () => Promise<void>;
  stepData: StepData;
  installCompleted: boolean;
}

export interface StepDefinition<Id extends StepId> {
  id: Id;
  Component: ComponentType<StepProps<Id>>;
  defaults: () => StepDataMap[Id];
  // Consulted by Next when no before-next check is registered: false keeps
  // the wizard on the step with the error collector's map (empty without
  // one).
  validator?: (data: StepDataMap[Id], stepData: StepData) => boolean;
  errorCollector?: (data: StepDataMap[Id], stepData: StepData) => ErrorMap;
  // Run once at start-up; the answer is merged over the step's defaults.
  preload?: () => Promise<Partial<StepDataMap[Id]>>;
}

export type StepDefinitions = { [Id in StepId]: StepDefinition<Id> };
