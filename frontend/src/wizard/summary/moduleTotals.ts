// What a selection of modules needs: the resources of each selected module
// with its selected children, their sums, and how sizes and cores are
// written.
import { formatNumber } from "../../locale/numberFormat";
import type { ModuleNode, ModuleResources } from "../steps/modules/data";

export interface ResourceTotals {
  cpu: number;
  memory_mb: number;
  storage_mb: number;
}

// Cores are summed in thousandths: fractional cores added as binary floats
// drift (0.1 + 0.2 + 0.7 is just above 1), and a sum just above a whole
// number would be rounded up to one core too many.
const MILLI = 1000;

function milliCores(cpu: number | null | undefined): number {
  return typeof cpu === "number" && Number.isFinite(cpu) ? Math.round(cpu * MILLI) : 0;
}

function megabytes(value: number | null | undefined): number {
  return typeof value === "number" && Number.isFinite(value) ? value : 0;
}

interface MilliTotals {
  milliCpu: number;
  memory_mb: number;
  storage_mb: number;
}

function add(sum: MilliTotals, resources: ModuleResources | null | undefined): MilliTotals {
  return {
    milliCpu: sum.milliCpu + milliCores(resources?.cpu),
    memory_mb: sum.memory_mb + megabytes(resources?.memory_mb),
    storage_mb: sum.storage_mb + megabytes(resources?.storage_mb),
  };
}

const NOTHING: MilliTotals = { milliCpu: 0, memory_mb: 0, storage_mb: 0 };

function finished(sum: MilliTotals): ResourceTotals {
  return { cpu: sum.milliCpu / MILLI, memory_mb: sum.memory_mb, storage_mb: sum.storage_mb };
}

function moduleSum(module: ModuleNode, selected: ReadonlySet<string>): MilliTotals {
  let sum = add(NOTHING, module.resources);
  for (const child of module.children ?? []) {
    if (selected.has(child.id)) sum = add(sum, child.resources);
  }
  return sum;
}

// A module's own resources plus those of its children in the selection.
export function moduleTotal(module: ModuleNode, selection: readonly string[]): ResourceTotals {
  return finished(moduleSum(module, new Set(selection)));
}

// The catalog's top-level modules that the selection holds, in catalog order.
export function selectedModules(modules: readonly ModuleNode[], selection: readonly string[]): ModuleNode[] {
  const selected = new Set(selection);
  return modules.filter((module) => selected.has(module.id));
}

// The sum of the module totals of the selected top-level modules.
export function neededTotals(modules: readonly ModuleNode[], selection: readonly string[]): ResourceTotals {
  const selected = new Set(selection);
  let sum = NOTHING;
  for (const module of selectedModules(modules, selection)) {
    const own = moduleSum(module, selected);
    sum = {
      milliCpu: sum.milliCpu + own.milliCpu,
      memory_mb: sum.memory_mb + own.memory_mb,
      storage_mb: sum.storage_mb + own.storage_mb,
    };
  }
  return finished(sum);
}

// Whole cores, rounded up: half a core still takes a core.
export function wholeCores(cpu: number): number {
  return Math.ceil(cpu);
}

// Megabytes below 1024 as "n MB", else gigabytes to two decimals without
// trailing zeros ("1.5 GB", "10 GB"), the number as the language writes it.
export function formatSize(megabytesValue: number, language: string): string {
  if (megabytesValue < 1024) return `${formatNumber(megabytesValue, language)} MB`;
  // Hundredths of a gigabyte first: a whole number of megabytes times 100 over
  // 1024 is exact in binary, so the rounding never sees a drifted half.
  const gigabytes = Math.round((megabytesValue * 100) / 1024) / 100;
  return `${formatNumber(gigabytes, language)} GB`;
}
