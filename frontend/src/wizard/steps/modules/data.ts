// One catalog module as get_available_modules answers it.
export interface ModuleResources {
  // Cores, possibly fractional; null counts as 0.
  cpu: number | null;
  memory_mb: number;
  storage_mb: number;
}

export interface ModuleNode {
  id: string;
  namespace: string;
  name: string;
  description: string;
  version: string;
  system: boolean;
  dependencies?: string[];
  children?: ModuleNode[];
  resources: ModuleResources;
}

export interface ModulesData {
  // The catalog's top-level modules, in catalog order.
  modules: ModuleNode[];
  // The selection: top-level ids, child ids and ids kept from elsewhere
  // (installed or imported), in order.
  bundles_to_install: string[];
  // Ids the cluster already runs; each once.
  installed_modules: string[];
}

export function modulesDefaults(): ModulesData {
  return { modules: [], bundles_to_install: [], installed_modules: [] };
}

export function systemModuleIds(modules: readonly ModuleNode[]): string[] {
  return modules.filter((module) => module.system).map((module) => module.id);
}
