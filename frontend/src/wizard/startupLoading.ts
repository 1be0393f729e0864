// What the wizard reads from the back end when it is first shown.
import { firstTimeInstallation, getConfig } from "../backEndCommands";
import { readConfigDocument, type ImportedAnswers } from "../document/readConfigDocument";
import { STEP_IDS, type StepId } from "../steps";
import type { StepData } from "./stepData";
import type { StepDefinition, StepDefinitions } from "./stepDefinition";

export interface StartupData {
  firstTimeInstallation: boolean;
  preloaded: Partial<{ [Id in StepId]: Partial<StepData[Id]> }>;
  // The stored configuration, when an earlier run left one.
  answers: ImportedAnswers | null;
}

// Whether this is a first installation, in parallel with every step's
// pre-load; then the stored configuration, only after an earlier run. Any
// failure fails the whole load.
export async function loadStartupData(definitions: StepDefinitions): Promise<StartupData> {
  const preloads = STEP_IDS.flatMap((id) => {
    const { preload } = definitions[id] as unknown as StepDefinition<StepId>;
    return preload ? [{ id, preload }] : [];
  });
  const [firstTime, preloaded] = await Promise.all([
    firstTimeInstallation(),
    Promise.all(preloads.map(async ({ id, preload }) => [id, await preload()] as const)),
  ]);
  if (typeof firstTime !== "boolean") throw new Error("first_time_installation answered no boolean");
  const answers = firstTime ? null : readConfigDocument(await getConfig());
  return { firstTimeInstallation: firstTime, preloaded: Object.fromEntries(preloaded), answers };
}
