// Files dropped on the program's window. Its web view hands the page no file
// from another program, so the window takes a drop itself and tells the
// page: "window-file-drag" when files come over it or leave it, and
// "window-file-drop" with what it found in the drop. It looks at every item
// and reads only the first file named as a configuration, the one the page
// imports, within its bounds, or says by a code why it could not; of the
// other files it gives the first few names and how many there were
// ("refused", "refused_count"), and for a drop of more items than it looks
// at, only that bound ("too_many_items"). The window takes a drop only while
// the page says that its drop zone is active ("window-file-drop-zone"), and
// tells the drag's source otherwise.
import { useEffect, useLayoutEffect, useRef } from "react";

import { tellWindowFileDropZone } from "../backEndCommands";
import { inProgramWindow, listen } from "../bridge";

// Why the window could not read a dropped file; "unreadable" stands for any
// reason it has no code of its own for.
export type DroppedFileFailure = "not_found" | "no_permission" | "not_regular" | "too_large" | "unreadable";

const FAILURES: readonly DroppedFileFailure[] = ["not_found", "no_permission", "not_regular", "too_large"];

// The read of a dropped file the window could not read fails with this.
export class UnreadableDroppedFile extends Error {
  constructor(readonly failure: DroppedFileFailure) {
    super(`The window could not read the dropped file (${failure})`);
  }
}

interface DroppedEntry {
  name: string;
  bytes?: string;
  error?: string;
}

function isEntry(value: unknown): value is DroppedEntry {
  if (typeof value !== "object" || value === null) return false;
  const entry = value as Record<string, unknown>;
  return (
    typeof entry.name === "string" &&
    (entry.bytes === undefined || typeof entry.bytes === "string") &&
    (entry.error === undefined || typeof entry.error === "string")
  );
}

function failureOf(code: string | undefined): DroppedFileFailure {
  return FAILURES.find((failure) => failure === code) ?? "unreadable";
}

// A dropped file as the page's own File, so that it goes the way of a chosen
// one; one the window could not read fails to read with the window's reason.
export function droppedFile(entry: DroppedEntry): File {
  if (entry.bytes === undefined) {
    const failure = new UnreadableDroppedFile(failureOf(entry.error));
    return Object.assign(new File([], entry.name), { text: () => Promise.reject(failure) });
  }
  return new File([Uint8Array.from(atob(entry.bytes), (character) => character.charCodeAt(0))], entry.name);
}

export function filesOfWindowDrop(payload: unknown): File[] {
  const files = (payload as { files?: unknown } | null)?.files;
  return Array.isArray(files) ? files.filter(isEntry).map(droppedFile) : [];
}

// What the window found in a drop: the configuration it read (a file, at
// most one) and the files it refused, the first few by name with how many
// there were; or, for a drop of more items than it looks at, that bound and
// nothing else.
export interface WindowDrop {
  files: File[];
  refused: { names: string[]; count: number };
  tooManyItems: number | null;
}

const isCount = (value: unknown): value is number => typeof value === "number" && Number.isSafeInteger(value);

export function windowDropOf(payload: unknown): WindowDrop {
  const said = (typeof payload === "object" && payload !== null ? payload : {}) as Record<string, unknown>;
  const names = Array.isArray(said.refused)
    ? said.refused.filter((name): name is string => typeof name === "string")
    : [];
  const count = isCount(said.refused_count) ? Math.max(said.refused_count, names.length) : names.length;
  return {
    files: filesOfWindowDrop(payload),
    refused: { names, count },
    tooManyItems: isCount(said.too_many_items) ? said.too_many_items : null,
  };
}

// Hears the window's drags and drops for as long as the caller is mounted,
// and tells the window whether the caller takes them now (`enabled`). In a
// browser (the browser tests' page) there is no window to hear or tell, and
// no event stream is opened for it.
export function useWindowFileDrops(
  enabled: boolean,
  onOver: (over: boolean) => void,
  onDrop: (drop: WindowDrop) => void,
): void {
  const handlers = useRef({ onOver, onDrop });
  useLayoutEffect(() => {
    handlers.current = { onOver, onDrop };
  });

  useEffect(() => {
    if (!inProgramWindow()) return;
    // Failing, the window goes on taking no drop, as it does for a page
    // that says nothing.
    const tell = (takes: boolean) => tellWindowFileDropZone(takes).catch(() => {});
    void tell(enabled);
    return () => void tell(false);
  }, [enabled]);

  useEffect(() => {
    if (!inProgramWindow()) return;
    let active = true;
    const stops: (() => void)[] = [];
    const keep = (stop: () => void) => (active ? stops.push(stop) : stop());
    listen<{ over?: unknown }>("window-file-drag", (payload) => {
      handlers.current.onOver(payload?.over === true);
    }).then(keep, () => {});
    listen("window-file-drop", (payload) => {
      handlers.current.onDrop(windowDropOf(payload));
    }).then(keep, () => {});
    return () => {
      active = false;
      for (const stop of stops) stop();
    };
  }, []);
}
