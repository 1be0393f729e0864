// The one wizard state of the page and the operations the steps use.
import { useCallback, useEffect, useLayoutEffect, useMemo, useReducer, useRef } from "react";

import { buildConfigDocument, StepAnswerError } from "../document/buildConfigDocument";
import type { ConfigDocument } from "../document/configDocument";
import { readConfigDocument, type ImportedAnswers } from "../document/readConfigDocument";
import { yamlFaultMessage } from "../document/yamlFaults";
import { IMPORT_SIZE_LIMIT_BYTES, readYamlText } from "../document/yamlReader";
import type { DroppedFiles } from "../kit/DropZone";
import { errorMessage } from "../kit/errorMessage";
import type { Message } from "../kit/message";
import { useNotifications } from "../kit/notifications";
import { UnreadableDroppedFile } from "../kit/windowFileDrops";
import { STEP_IDS, type StepId } from "../steps";
import type { StepData } from "./stepData";
import type { StepDefinition, StepDefinitions } from "./stepDefinition";
import { defaultStepData, STEP_DEFINITIONS } from "./steps";
import {
  DROPPED_FILE_FAILURES,
  dropRefused,
  dropTooLarge,
  IMPORT_TOO_LARGE,
  importFailed,
  importSucceeded,
} from "./importNotices";
import { isYamlFile } from "./yamlFiles";
import { loadStartupData } from "./startupLoading";
import { useCheckLifetime } from "./useCheckLifetime";
import type { BeforeNextCheck, WizardContextValue } from "./WizardContext";
import { initialWizardState, wizardReducer } from "./wizardReducer";

function definitionOf(definitions: StepDefinitions, id: StepId): StepDefinition<StepId> {
  return definitions[id] as unknown as StepDefinition<StepId>;
}

// The answers a configuration file holds, or why it holds none: the reader's
// fault, why the window could not read a dropped file, or the error's own
// words (a document of the wrong shape) as they stand.
async function readImport(file: File): Promise<{ answers: ImportedAnswers } | { reason: Message | null }> {
  if (file.size > IMPORT_SIZE_LIMIT_BYTES) return { reason: IMPORT_TOO_LARGE };
  try {
    const reading = await readYamlText(await file.text());
    if (!reading.ok) return { reason: yamlFaultMessage(reading.fault) };
    return { answers: readConfigDocument(reading.value) };
  } catch (error) {
    if (error instanceof UnreadableDroppedFile) return { reason: DROPPED_FILE_FAILURES[error.failure] };
    const text = errorMessage(error);
    return { reason: text === null ? null : { text } };
  }
}

export interface WizardStateHandle {
  value: WizardContextValue;
  // The same operations bound to one step: what that step's content sees.
  forStep: (id: StepId) => WizardContextValue;
  // Files dropped on the wizard, those named as a configuration's and the
  // others: one attempt at an import, whose refusal of the others stands
  // beside the outcome of the import.
  onDropFiles: (dropped: DroppedFiles) => void;
}

export function useWizardState(definitions: StepDefinitions = STEP_DEFINITIONS): WizardStateHandle {
  const notifications = useNotifications();
  const [state, dispatch] = useReducer(wizardReducer, undefined, () => initialWizardState(defaultStepData()));
  // Next, the import and the document read the newest state; the layout
  // effect keeps it current before any further event arrives.
  const latest = useRef(state);
  useLayoutEffect(() => {
    latest.current = state;
  });
  const beforeNext = useRef<{ step: StepId; check: BeforeNextCheck } | null>(null);
  // An import reads its file while the operator goes on; the wizard may be
  // gone by the time it is read.
  const imports = useCheckLifetime();

  // Start-up loading, once; answers that arrive after the wizard is gone are
  // dropped.
  useEffect(() => {
    let active = true;
    void (async () => {
      try {
        const loaded = await loadStartupData(definitions);
        if (active) dispatch({ type: "startupLoaded", ...loaded });
      } catch (error) {
        console.error("Failed to load startup data:", error);
      } finally {
        if (active) dispatch({ type: "startupFinished" });
      }
    })();
    return () => {
      active = false;
    };
  }, [definitions]);

  const goNext = useCallback(async () => {
    const from = latest.current.currentStep;
    const id = STEP_IDS[from];
    const hook = beforeNext.current;
    if (hook && hook.step === id) {
      if (!(await hook.check())) return;
    } else {
      const { validator, errorCollector } = definitionOf(definitions, id);
      const { stepData } = latest.current;
      if (validator && !validator(stepData[id], stepData)) {
        dispatch({ type: "setErrors", step: id, errors: errorCollector?.(stepData[id], stepData) ?? {} });
        return;
      }
    }
    dispatch({ type: "advance", from });
  }, [definitions]);

  const goPrev = useCallback(() => dispatch({ type: "back" }), []);
  const goToStep = useCallback((index: number) => dispatch({ type: "goTo", index }), []);
  const replaceStepData = useCallback((stepData: StepData) => dispatch({ type: "replaceStepData", stepData }), []);
  const setInstallCompleted = useCallback(
    (value: boolean, document?: ConfigDocument) => dispatch({ type: "setInstallCompleted", value, document }),
    [],
  );

  // Each pick and each drop is an attempt of its own.
  const importAttempts = useRef(0);
  const importFiles = useCallback(
    async (files: ArrayLike<File>, attempt: number) => {
      const file = files[0];
      if (!file) return;
      const read = await readImport(file);
      if (!imports.shown()) return;
      // The notice is about the step shown once the file is read (the
      // operator may have gone on meanwhile), and goes with it.
      const scope = STEP_IDS[latest.current.currentStep];
      if ("answers" in read) {
        dispatch({ type: "importAnswers", answers: read.answers });
        notifications.show(importSucceeded(file.name, scope, attempt));
      } else {
        notifications.show(importFailed(file.name, read.reason, scope, attempt));
      }
    },
    [notifications, imports],
  );
  // Files dropped and files picked go the same way: those not named as a
  // configuration are refused by name (the picker's filter does not hold a
  // name typed into its location field), and the first of the others is
  // imported. A drop too large for the window to look at is refused whole.
  const takeFiles = useCallback(
    ({ accepted, refused, tooManyItems }: DroppedFiles) => {
      const attempt = ++importAttempts.current;
      const scope = STEP_IDS[latest.current.currentStep];
      if (tooManyItems !== null) {
        notifications.show(dropTooLarge(tooManyItems, scope, attempt));
        return Promise.resolve();
      }
      if (refused.count > 0) notifications.show(dropRefused(refused, scope, attempt));
      return accepted.length > 0 ? importFiles(accepted, attempt) : Promise.resolve();
    },
    [notifications, importFiles],
  );
  const onImportConfig = useCallback(
    (files: ArrayLike<File>) => {
      const picked = Array.from(files);
      const refused = picked.filter((file) => !isYamlFile(file)).map((file) => file.name);
      return takeFiles({
        accepted: picked.filter((file) => isYamlFile(file)),
        refused: { names: refused, count: refused.length },
        tooManyItems: null,
      });
    },
    [takeFiles],
  );
  const onDropFiles = useCallback((dropped: DroppedFiles) => void takeFiles(dropped), [takeFiles]);

  const buildDocument = useCallback(({ forExport = false }: { forExport?: boolean } = {}) => {
    const { stepData, autoFilledWithMockData } = latest.current;
    try {
      return buildConfigDocument(stepData, { autoFilledWithMockData: forExport ? false : autoFilledWithMockData });
    } catch (error) {
      if (!(error instanceof StepAnswerError)) throw error;
      dispatch({ type: "showAnswerError", step: error.stepId, key: error.key, text: error.text });
      return null;
    }
  }, []);

  const stepOperations = useCallback(
    (step: () => StepId) => ({
      onFormValueChange: (key: string, value: unknown) => dispatch({ type: "setField", step: step(), key, value }),
      clearStepError: (key: string) => dispatch({ type: "clearError", step: step(), key }),
      setStepErrors: (errors: Readonly<Record<string, string>>) =>
        dispatch({ type: "setErrors", step: step(), errors }),
      registerBeforeNext: (check: BeforeNextCheck | null) => {
        const id = step();
        if (check) beforeNext.current = { step: id, check };
        else if (beforeNext.current?.step === id) beforeNext.current = null;
      },
    }),
    [],
  );

  const value = useMemo<WizardContextValue>(
    () => ({
      ...state,
      currentStepId: STEP_IDS[state.currentStep],
      isFirstStep: state.currentStep === 0,
      isLastStep: state.currentStep === STEP_IDS.length - 1,
      goNext,
      goPrev,
      goToStep,
      ...stepOperations(() => STEP_IDS[latest.current.currentStep]),
      replaceStepData,
      onImportConfig,
      setInstallCompleted,
      buildDocument,
    }),
    [
      state,
      goNext,
      goPrev,
      goToStep,
      stepOperations,
      replaceStepData,
      onImportConfig,
      setInstallCompleted,
      buildDocument,
    ],
  );

  // Stable per step, so a step's registrations survive re-renders.
  const operationsByStep = useMemo(
    () => new Map(STEP_IDS.map((id) => [id, stepOperations(() => id)] as const)),
    [stepOperations],
  );
  const forStep = useCallback(
    (id: StepId): WizardContextValue => ({ ...value, ...operationsByStep.get(id) }),
    [value, operationsByStep],
  );

  return { value, forStep, onDropFiles };
}
