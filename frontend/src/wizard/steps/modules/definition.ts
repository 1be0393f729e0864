import type { StepDefinition } from "../../stepDefinition";
import { modulesDefaults, systemModuleIds } from "./data";
import { ModulesStep } from "./ModulesStep";
import { preloadModules } from "./preload";

export const modulesStep: StepDefinition<"modules"> = {
  id: "modules",
  Component: ModulesStep,
  defaults: modulesDefaults,
  // No message: only an import can leave a system module out.
  validator: (data) => systemModuleIds(data.modules).every((id) => data.bundles_to_install.includes(id)),
  preload: preloadModules,
};
