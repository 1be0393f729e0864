// Files dropped on the program's window. Its web view hands the page no file
// from another program, so the window takes a drop itself and tells the
// page: "window-file-drag" when files come over it or leave it, and
// "window-file-drop" with the files, read within the window's bounds (each
// cut to at most a few MiB, and so marked).
import { useEffect, useLayoutEffect, useRef } from "react";

import { inProgramWindow, listen } from "../bridge";

interface DroppedEntry {
  name: string;
  bytes?: string;
  cut?: boolean;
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

// A dropped file as the page's own File, so that it goes the way of a chosen
// one: one cut short reports no size the page could take, and one the
// window could not read fails to read with the window's reason.
export function droppedFile(entry: DroppedEntry): File {
  if (entry.bytes === undefined) {
    const reason = entry.error ?? "The file could not be read";
    return Object.assign(new File([], entry.name), { text: () => Promise.reject(new Error(reason)) });
  }
  const file = new File([Uint8Array.from(atob(entry.bytes), (character) => character.charCodeAt(0))], entry.name);
  if (entry.cut) Object.defineProperty(file, "size", { value: Number.POSITIVE_INFINITY });
  return file;
}

export function filesOfWindowDrop(payload: unknown): File[] {
  const files = (payload as { files?: unknown } | null)?.files;
  return Array.isArray(files) ? files.filter(isEntry).map(droppedFile) : [];
}

// Hears the window's drags and drops for as long as the caller is mounted.
// In a browser (the browser tests' page) there is no window to hear, and no
// event stream is opened for it.
export function useWindowFileDrops(onOver: (over: boolean) => void, onDrop: (files: File[]) => void): void {
  const handlers = useRef({ onOver, onDrop });
  useLayoutEffect(() => {
    handlers.current = { onOver, onDrop };
  });

  useEffect(() => {
    if (!inProgramWindow()) return;
    let active = true;
    const stops: (() => void)[] = [];
    const keep = (stop: () => void) => (active ? stops.push(stop) : stop());
    listen<{ over?: unknown }>("window-file-drag", (payload) => {
      handlers.current.onOver(payload?.over === true);
    }).then(keep, () => {});
    listen("window-file-drop", (payload) => {
      handlers.current.onDrop(filesOfWindowDrop(payload));
    }).then(keep, () => {});
    return () => {
      active = false;
      for (const stop of stops) stop();
    };
  }, []);
}
