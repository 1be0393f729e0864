// The module selection (bundles_to_install) and every change the Apps step
// makes to it. The selection holds top-level ids, child ids and ids from
// elsewhere (installed or imported ids the catalog lacks); the top-level part
// stays closed under the catalog's dependencies.
import { systemModuleIds, type ModuleNode, type ModulesData } from "./data";

function uniqueInOrder(ids: Iterable<string>): string[] {
  return [...new Set(ids)];
}

function inCatalogOrder(modules: readonly ModuleNode[], set: ReadonlySet<string>): string[] {
  return modules.filter((module) => set.has(module.id)).map((module) => module.id);
}

function childIds(module: ModuleNode | undefined): string[] {
  return (module?.children ?? []).map((child) => child.id);
}

// The selected top-level ids, in selection order.
export function topLevelSelection(modules: readonly ModuleNode[], selection: readonly string[]): string[] {
  const topLevel = new Set(modules.map((module) => module.id));
  return uniqueInOrder(selection.filter((id) => topLevel.has(id)));
}

// System modules first, then what the cluster already runs; each id once.
export function defaultSelection(modules: readonly ModuleNode[], installed: readonly string[]): string[] {
  return uniqueInOrder([...systemModuleIds(modules), ...installed]);
}

// The system modules and the given ids with everything they depend on, as
// top-level ids in catalog order. An id already in the set is not expanded
// again, so the dependencies of a system module come in only through another
// module that names them.
export function selectClosure(modules: readonly ModuleNode[], ids: readonly string[]): string[] {
  const byId = new Map(modules.map((module) => [module.id, module]));
  const set = new Set(systemModuleIds(modules));
  // Depth first, without recursion: a catalog's chain can be long.
  const pending = [...ids].reverse();
  while (pending.length > 0) {
    const id = pending.pop() as string;
    if (set.has(id)) continue;
    set.add(id);
    const dependencies = byId.get(id)?.dependencies ?? [];
    for (let index = dependencies.length - 1; index >= 0; index--) pending.push(dependencies[index]);
  }
  return inCatalogOrder(modules, set);
}

// The given ids without every non-system module whose dependencies are not
// all in the set, repeated until nothing more goes; in catalog order.
export function deselectClosure(modules: readonly ModuleNode[], ids: readonly string[]): string[] {
  const set = new Set(ids);
  let removed = true;
  while (removed) {
    removed = false;
    for (const module of modules) {
      if (!set.has(module.id) || module.system) continue;
      if ((module.dependencies ?? []).some((dependency) => !set.has(dependency))) {
        set.delete(module.id);
        removed = true;
      }
    }
  }
  return inCatalogOrder(modules, set);
}

// The selection after switching a top-level module on or off: a module
// switched on brings what it depends on and all its children; one switched
// off takes along the modules that needed it, and the children of every
// module that goes. Other ids of the selection stay.
export function toggleModule(data: ModulesData, id: string, on: boolean): string[] {
  const { modules, bundles_to_install: selection } = data;
  const before = topLevelSelection(modules, selection);
  const after = on
    ? selectClosure(modules, [...before, id])
    : deselectClosure(
        modules,
        before.filter((selected) => selected !== id),
      );
  const kept = new Set(after);
  const removed = before.filter((selected) => !kept.has(selected));
  const previous = new Set(before);
  const added = after.filter((selected) => !previous.has(selected));

  const byId = new Map(modules.map((module) => [module.id, module]));
  const topLevel = new Set(byId.keys());
  const childrenOfRemoved = new Set(removed.flatMap((removedId) => childIds(byId.get(removedId))));
  const others = selection.filter((other) => !topLevel.has(other) && !childrenOfRemoved.has(other));
  return uniqueInOrder([...after, ...others, ...added.flatMap((addedId) => childIds(byId.get(addedId)))]);
}

export function toggleChild(selection: readonly string[], childId: string, on: boolean): string[] {
  if (on) return selection.includes(childId) ? [...selection] : [...selection, childId];
  return selection.filter((id) => id !== childId);
}

// Every top-level module and every child is selected.
export function allSelected(modules: readonly ModuleNode[], selection: readonly string[]): boolean {
  const selected = new Set(selection);
  return modules.every((module) => selected.has(module.id) && childIds(module).every((id) => selected.has(id)));
}

function withAllChildren(modules: readonly ModuleNode[], topLevel: readonly string[]): string[] {
  const byId = new Map(modules.map((module) => [module.id, module]));
  return uniqueInOrder([...topLevel, ...topLevel.flatMap((id) => childIds(byId.get(id)))]);
}

// "Select all apps" ticked: everything. Cleared: back to the system and
// installed modules with what they depend on, each with all its children.
export function selectAll(modules: readonly ModuleNode[]): string[] {
  return withAllChildren(
    modules,
    selectClosure(
      modules,
      modules.map((module) => module.id),
    ),
  );
}

export function clearAll(modules: readonly ModuleNode[], installed: readonly string[]): string[] {
  return withAllChildren(modules, selectClosure(modules, defaultSelection(modules, installed)));
}

export type CardLock =
  { kind: "system" } | { kind: "installed" } | { kind: "requiredFor"; names: string[] } | { kind: "free" };

// Why a module's card cannot be switched, first reason first: a system
// module, an installed one, or one that selected modules depend on.
export function cardLock(data: ModulesData, module: ModuleNode): CardLock {
  if (module.system) return { kind: "system" };
  if (data.installed_modules.includes(module.id)) return { kind: "installed" };
  const selected = new Set(topLevelSelection(data.modules, data.bundles_to_install));
  const names = data.modules
    .filter((other) => selected.has(other.id) && (other.dependencies ?? []).includes(module.id))
    .map((other) => other.name);
  return names.length > 0 ? { kind: "requiredFor", names } : { kind: "free" };
}
