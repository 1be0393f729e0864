import { invoke } from "../../../bridge";
import { systemModuleIds, type ModuleNode, type ModulesData } from "./data";

function uniqueInOrder(ids: readonly string[]): string[] {
  return [...new Set(ids)];
}

// The catalog's modules and the installed ones; the selection starts with the
// system modules and what is installed.
export async function preloadModules(): Promise<ModulesData> {
  const modules = await invoke<unknown>("get_available_modules");
  if (!Array.isArray(modules)) throw new Error("get_available_modules answered no list");
  const installed = await invoke<unknown>("get_installed_modules");
  if (!Array.isArray(installed) || !installed.every((id) => typeof id === "string")) {
    throw new Error("get_installed_modules answered no list of ids");
  }
  const catalog = modules as ModuleNode[];
  return {
    modules: catalog,
    bundles_to_install: uniqueInOrder([...systemModuleIds(catalog), ...installed]),
    installed_modules: uniqueInOrder(installed),
  };
}
