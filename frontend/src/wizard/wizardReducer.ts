// The wizard's state and every change to it, as a pure reducer.
import { STEP_IDS, type StepId } from "../steps";
import { applyImportedAnswers, type ImportedAnswers } from "../document/readConfigDocument";
import type { ConfigDocument } from "../document/configDocument";
import type { ErrorMap, StepData, StepErrors } from "./stepData";

export interface WizardState {
  currentStep: number;
  // Steps left forward through Next; they stay completed for the page's life.
  completedSteps: ReadonlySet<number>;
  stepData: StepData;
  stepErrors: StepErrors;
  // Raised whenever stepData is replaced whole; the shown step is re-created.
  dataGeneration: number;
  installCompleted: boolean;
  // The document of the run that completed the installation; null while
  // installCompleted is false.
  installedDocument: ConfigDocument | null;
  firstTimeInstallation: boolean;
  // Passed into every document and the SMTP check; nothing sets it.
  autoFilledWithMockData: boolean;
  startupDataLoaded: boolean;
}

export type WizardAction =
  | { type: "advance"; from: number }
  | { type: "back" }
  | { type: "goTo"; index: number }
  | { type: "setField"; step: StepId; key: string; value: unknown }
  | { type: "clearError"; step: StepId; key: string }
  | { type: "setErrors"; step: StepId; errors: ErrorMap }
  | { type: "showAnswerError"; step: StepId; key: string; text: string }
  | { type: "replaceStepData"; stepData: StepData }
  | { type: "importAnswers"; answers: ImportedAnswers }
  | {
      type: "startupLoaded";
      firstTimeInstallation: boolean;
      preloaded: Partial<{ [Id in StepId]: Partial<StepData[Id]> }>;
      answers: ImportedAnswers | null;
    }
  | { type: "startupFinished" }
  | { type: "setInstallCompleted"; value: boolean; document?: ConfigDocument | null };

const LAST_STEP = STEP_IDS.length - 1;

export function emptyStepErrors(): StepErrors {
  return Object.fromEntries(STEP_IDS.map((id) => [id, {}])) as StepErrors;
}

export function initialWizardState(stepData: StepData): WizardState {
  return {
    currentStep: 0,
    completedSteps: new Set(),
    stepData,
    stepErrors: emptyStepErrors(),
    dataGeneration: 0,
    installCompleted: false,
    installedDocument: null,
    firstTimeInstallation: false,
    autoFilledWithMockData: false,
    startupDataLoaded: false,
  };
}

function withErrors(state: WizardState, step: StepId, errors: ErrorMap): WizardState {
  return { ...state, stepErrors: { ...state.stepErrors, [step]: errors } };
}

function replaced(state: WizardState, stepData: StepData): WizardState {
  return { ...state, stepData, dataGeneration: state.dataGeneration + 1 };
}

export function wizardReducer(state: WizardState, action: WizardAction): WizardState {
  switch (action.type) {
    case "advance": {
      // A check that ended after the operator moved elsewhere moves nothing.
      if (action.from !== state.currentStep) return state;
      const completedSteps = new Set(state.completedSteps).add(action.from);
      return {
        ...withErrors(state, STEP_IDS[action.from], {}),
        completedSteps,
        currentStep: Math.min(action.from + 1, LAST_STEP),
      };
    }
    case "back":
      return state.currentStep === 0 ? state : { ...state, currentStep: state.currentStep - 1 };
    case "goTo": {
      const { index } = action;
      const allowed = index !== state.currentStep && (index < state.currentStep || state.completedSteps.has(index));
      return allowed && index >= 0 && index <= LAST_STEP ? { ...state, currentStep: index } : state;
    }
    case "setField": {
      const data = { ...state.stepData[action.step], [action.key]: action.value };
      return { ...state, stepData: { ...state.stepData, [action.step]: data } };
    }
    case "clearError": {
      const errors = state.stepErrors[action.step];
      if (!(action.key in errors)) return state;
      const rest = { ...errors };
      delete rest[action.key];
      return withErrors(state, action.step, rest);
    }
    case "setErrors":
      return withErrors(state, action.step, action.errors);
    case "showAnswerError":
      return {
        ...withErrors(state, action.step, { ...state.stepErrors[action.step], [action.key]: action.text }),
        currentStep: STEP_IDS.indexOf(action.step),
      };
    case "replaceStepData":
      return replaced(state, action.stepData);
    case "importAnswers":
      return replaced(state, applyImportedAnswers(action.answers, state.stepData));
    case "startupLoaded": {
      let stepData = state.stepData;
      for (const id of STEP_IDS) {
        const preloaded = action.preloaded[id];
        if (preloaded) stepData = { ...stepData, [id]: { ...stepData[id], ...preloaded } };
      }
      if (action.answers) stepData = applyImportedAnswers(action.answers, stepData);
      return { ...replaced(state, stepData), firstTimeInstallation: action.firstTimeInstallation };
    }
    case "startupFinished":
      return { ...state, startupDataLoaded: true };
    case "setInstallCompleted": {
      const installedDocument = action.value ? (action.document ?? state.installedDocument) : null;
      if (state.installCompleted === action.value && state.installedDocument === installedDocument) return state;
      return { ...state, installCompleted: action.value, installedDocument };
    }
  }
}
