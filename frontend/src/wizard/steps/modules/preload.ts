import { getAvailableModules, getInstalledModules } from "../../../backEndCommands";
import type { ModuleNode, ModulesData } from "./data";
import { defaultSelection } from "./selection";

// The catalog's modules and the installed ones; the selection starts with the
// system modules and what is installed.
export async function preloadModules(): Promise<ModulesData> {
  const modules = await getAvailableModules();
  if (!Array.isArray(modules)) throw new Error("get_available_modules answered no list");
  const installed = await getInstalledModules();
  if (!Array.isArray(installed) || !installed.every((id) => typeof id === "string")) {
    throw new Error("get_installed_modules answered no list of ids");
  }
  const catalog = modules as ModuleNode[];
  return {
    modules: catalog,
    bundles_to_install: defaultSelection(catalog, installed),
    installed_modules: [...new Set(installed)],
  };
}
