// What the Install step knows of a run, built from the back end's
// "install-progress" events, and the figures shown from it. Pure: the clock
// is always handed in.
import type { ModuleNode } from "../modules/data";

export type PhaseStatus = "active" | "done" | "error";

export interface Phase {
  id: string;
  name: string;
  // Expected seconds; 0 when the back end gave none.
  weight: number;
}

// One "install-progress" payload as the back end sends it, stamped with the
// page's clock (milliseconds) on arrival.
export interface ProgressEvent {
  id: string;
  name: string;
  status: string;
  error?: string | null;
  detail?: string | null;
  weight?: number | null;
  at: number;
}

export interface RunError {
  // The phase the failure belongs to; null for a failure before any phase
  // was announced (shown above the list).
  id: string | null;
  message: string | null;
  detail: string | null;
}

export interface RunView {
  phases: Phase[];
  statuses: Readonly<Record<string, PhaseStatus>>;
  startedAt: Readonly<Record<string, number>>;
  endedAt: Readonly<Record<string, number>>;
  error: RunError | null;
}

export type RunAction =
  | { type: "event"; event: ProgressEvent }
  | { type: "retry" }
  // The install call failed and no "failed" event told why: its text
  // becomes the run's error, on the first phase not done.
  | { type: "rejected"; message: string; at: number };

// A run announces a few dozen phases; past this many, further new ids are
// dropped rather than growing the page without end.
export const MAX_PHASES = 500;
// Names, messages and details longer than this are cut: a failing tool can
// print megabytes.
export const MAX_TEXT_LENGTH = 64 * 1024;

export function emptyRunView(): RunView {
  return { phases: [], statuses: {}, startedAt: {}, endedAt: {}, error: null };
}

function boundedText(value: unknown): string | null {
  if (typeof value !== "string") return null;
  return value.length > MAX_TEXT_LENGTH ? value.slice(0, MAX_TEXT_LENGTH) : value;
}

// An event as it came over the bridge, or null when it is not one.
export function readProgressEvent(payload: unknown, at: number): ProgressEvent | null {
  if (payload === null || typeof payload !== "object") return null;
  const { id, name, status, error, detail, weight } = payload as Record<string, unknown>;
  if (typeof id !== "string" || typeof status !== "string") return null;
  return {
    id,
    name: boundedText(name) ?? id,
    status,
    error: boundedText(error),
    detail: boundedText(detail),
    weight: typeof weight === "number" && Number.isFinite(weight) && weight > 0 ? weight : null,
    at,
  };
}

function withPhase(view: RunView, event: ProgressEvent): RunView {
  if (view.phases.some((phase) => phase.id === event.id) || view.phases.length >= MAX_PHASES) return view;
  return { ...view, phases: [...view.phases, { id: event.id, name: event.name, weight: event.weight ?? 0 }] };
}

function known(view: RunView, id: string): boolean {
  return view.phases.some((phase) => phase.id === id);
}

export function runViewReducer(view: RunView, action: RunAction): RunView {
  switch (action.type) {
    case "retry":
      return view.error === null ? view : { ...view, error: null };
    case "rejected": {
      if (view.error !== null) return view;
      const phase = view.phases.find((candidate) => view.statuses[candidate.id] !== "done");
      const error = { id: phase?.id ?? null, message: action.message, detail: null };
      if (!phase) return { ...view, error };
      // A phase that was running stops its clock where the call ended.
      const endedAt = phase.id in view.startedAt ? { ...view.endedAt, [phase.id]: action.at } : view.endedAt;
      return { ...view, statuses: { ...view.statuses, [phase.id]: "error" }, endedAt, error };
    }
    case "event":
      break;
  }
  const { event } = action;
  const { id, at } = event;
  switch (event.status) {
    case "pending":
      return withPhase(view, event);
    case "started": {
      const next = withPhase(view, event);
      if (!known(next, id)) return next;
      return {
        ...next,
        statuses: { ...next.statuses, [id]: "active" },
        startedAt: id in next.startedAt ? next.startedAt : { ...next.startedAt, [id]: at },
      };
    }
    case "completed": {
      const next = withPhase(view, event);
      if (!known(next, id)) return next;
      return { ...next, statuses: { ...next.statuses, [id]: "done" }, endedAt: { ...next.endedAt, [id]: at } };
    }
    case "failed": {
      const next = withPhase(view, event);
      if (!known(next, id)) return next;
      return {
        ...next,
        statuses: { ...next.statuses, [id]: "error" },
        startedAt: id in next.startedAt ? next.startedAt : { ...next.startedAt, [id]: at },
        endedAt: { ...next.endedAt, [id]: at },
        error: { id, message: event.error ?? null, detail: event.detail ?? null },
      };
    }
    default:
      // "skipped" and anything unknown leave the view as it is.
      return view;
  }
}

export interface RunFigures {
  percent: number;
  position: number;
  total: number;
  elapsedSeconds: number;
  // Null when the phases carry no weights or the run has failed.
  remainingSeconds: number | null;
}

export function runFigures(view: RunView, now: number): RunFigures {
  const { phases, statuses, startedAt } = view;
  const totalWeight = phases.reduce((sum, phase) => sum + phase.weight, 0);
  const weighted = totalWeight > 0;
  const done = phases.filter((phase) => statuses[phase.id] === "done");
  const doneAmount = weighted ? done.reduce((sum, phase) => sum + phase.weight, 0) : done.length;
  const outOf = weighted ? totalWeight : Math.max(phases.length, 1);
  const percent = Math.round((100 * doneAmount) / outOf);

  const active = phases.findIndex((phase) => statuses[phase.id] === "active");
  const position = Math.max(1, Math.min(active >= 0 ? active + 1 : done.length + 1, phases.length));

  const starts = Object.values(startedAt);
  const elapsedSeconds = starts.length === 0 ? 0 : Math.max(0, Math.floor((now - Math.min(...starts)) / 1000));

  let remainingSeconds: number | null = null;
  if (weighted && view.error === null) {
    let sum = 0;
    for (const phase of phases) {
      const status = statuses[phase.id];
      if (status === "done") continue;
      if (status === "active" && phase.id in startedAt) {
        sum += Math.max(0, phase.weight - (now - startedAt[phase.id]) / 1000);
      } else {
        sum += phase.weight;
      }
    }
    remainingSeconds = Math.max(0, Math.round(sum));
  }
  return { percent, position, total: phases.length, elapsedSeconds, remainingSeconds };
}

// Seconds from the phase's first start to its latest end, or to now while it
// has none; null when it never started.
export function phaseSeconds(view: RunView, id: string, now: number): number | null {
  const start = view.startedAt[id];
  if (start === undefined) return null;
  const end = view.endedAt[id] ?? now;
  return Math.max(0, Math.floor((end - start) / 1000));
}

export type Heading =
  | { key: "InstallStep.HeadingPlatform" }
  | { key: "InstallStep.HeadingInstalling" | "InstallStep.HeadingUpdating"; target: string };

function findModule(modules: readonly ModuleNode[], id: string): ModuleNode | null {
  for (const module of modules) {
    if (module.id === id) return module;
    const child = findModule(module.children ?? [], id);
    if (child) return child;
  }
  return null;
}

// The first active phase names what is being worked on when it is a module
// of the catalog, at any depth; everything else is the platform itself.
export function runHeading(view: RunView, modules: readonly ModuleNode[], installed: readonly string[]): Heading {
  const active = view.phases.find((phase) => view.statuses[phase.id] === "active");
  const module = active ? findModule(modules, active.id) : null;
  if (!module) return { key: "InstallStep.HeadingPlatform" };
  const key = installed.includes(module.id) ? "InstallStep.HeadingUpdating" : "InstallStep.HeadingInstalling";
  return { key, target: module.name };
}

function wholeSeconds(seconds: number): number {
  return Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0;
}

// Elapsed and remaining time: 45s, 2m 5s, 2m, 1h 2m, 3h.
export function formatShortDuration(seconds: number): string {
  const total = wholeSeconds(seconds);
  if (total < 60) return `${total}s`;
  if (total < 3600) {
    const minutes = Math.floor(total / 60);
    const rest = total % 60;
    return rest === 0 ? `${minutes}m` : `${minutes}m ${rest}s`;
  }
  const hours = Math.floor(total / 3600);
  const minutes = Math.floor((total % 3600) / 60);
  return minutes === 0 ? `${hours}h` : `${hours}h ${minutes}m`;
}

// A phase's duration: minutes without limit, a colon, two-digit seconds.
export function formatPhaseDuration(seconds: number): string {
  const total = wholeSeconds(seconds);
  return `${Math.floor(total / 60)}:${String(total % 60).padStart(2, "0")}`;
}

// The part of a failure's detail worth showing under its message: a detail
// that repeats the message at its start shows only what follows.
export function shortenDetail(detail: string | null, message: string | null): string | null {
  if (detail === null) return null;
  const text = detail.trimStart();
  if (message && text.startsWith(message)) return text.slice(message.length).trimStart() || null;
  return text.trim() || null;
}
