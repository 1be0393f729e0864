// A file drop zone over its children. Files the predicate accepts and those
// it refuses are handed over apart; dropped folders are left out. Disabled,
// it still takes file drops so the web view never navigates to a dropped
// file, and does nothing with them. Files dropped on the program's window
// come from the window (windowFileDrops.ts) and go the same way; the window
// is told whether the zone is enabled, and takes none while it is not.
import { useRef, useState, type DragEvent, type ReactNode } from "react";

import { useWindowFileDrops, type WindowDrop } from "./windowFileDrops";

// What a drop hands over: the files the zone accepts, in the drop's order,
// and those it refuses, the first of them by name (the window names only a
// few) with how many there were; or, for a drop of more items than the
// window looks at, that bound, with nothing taken.
export interface DroppedFiles {
  accepted: File[];
  refused: { names: string[]; count: number };
  tooManyItems: number | null;
}

interface DropZoneProps {
  enabled: boolean;
  accepts: (file: File) => boolean;
  overlayText: string;
  onDrop: (dropped: DroppedFiles) => void;
  className?: string;
  children: ReactNode;
}

function carriesFiles(event: DragEvent): boolean {
  return Array.from(event.dataTransfer?.types ?? []).includes("Files");
}

function droppedFiles(transfer: DataTransfer): File[] {
  const items = Array.from(transfer.items ?? []);
  if (items.length === 0) return Array.from(transfer.files ?? []);
  const files: File[] = [];
  for (const item of items) {
    if (item.kind !== "file") continue;
    const entry = typeof item.webkitGetAsEntry === "function" ? item.webkitGetAsEntry() : null;
    if (entry?.isDirectory) continue;
    const file = item.getAsFile();
    if (file) files.push(file);
  }
  return files;
}

export function DropZone({ enabled, accepts, overlayText, onDrop, className, children }: DropZoneProps) {
  const [dragging, setDragging] = useState(false);
  // dragenter and dragleave fire for every child the pointer crosses.
  const depth = useRef(0);

  const onDragEnter = (event: DragEvent) => {
    if (!carriesFiles(event)) return;
    event.preventDefault();
    depth.current += 1;
    if (enabled) setDragging(true);
  };
  const onDragOver = (event: DragEvent) => {
    if (!carriesFiles(event)) return;
    event.preventDefault();
    event.dataTransfer.dropEffect = enabled ? "copy" : "none";
  };
  const onDragLeave = (event: DragEvent) => {
    if (!carriesFiles(event)) return;
    depth.current = Math.max(0, depth.current - 1);
    if (depth.current === 0) setDragging(false);
  };
  const hand = (dropped: DroppedFiles) => {
    depth.current = 0;
    setDragging(false);
    const empty = dropped.accepted.length === 0 && dropped.refused.count === 0 && dropped.tooManyItems === null;
    if (enabled && !empty) onDrop(dropped);
  };
  const sorted = (files: File[]) => ({
    accepted: files.filter((file) => accepts(file)),
    refused: files.filter((file) => !accepts(file)).map((file) => file.name),
  });
  // The window refused by name those of its files it did not read, by the
  // predicate's rule.
  const takeFromWindow = ({ files, refused, tooManyItems }: WindowDrop) => {
    const { accepted, refused: notAccepted } = sorted(files);
    hand({
      accepted,
      refused: { names: [...refused.names, ...notAccepted], count: refused.count + notAccepted.length },
      tooManyItems,
    });
  };
  const onDropEvent = (event: DragEvent) => {
    if (!carriesFiles(event)) return;
    event.preventDefault();
    const { accepted, refused } = sorted(droppedFiles(event.dataTransfer));
    hand({ accepted, refused: { names: refused, count: refused.length }, tooManyItems: null });
  };
  useWindowFileDrops(enabled, setDragging, takeFromWindow);

  return (
    <div
      className={className}
      onDragEnter={onDragEnter}
      onDragOver={onDragOver}
      onDragLeave={onDragLeave}
      onDrop={onDropEvent}
    >
      {children}
      {enabled && dragging && (
        <div className="drop-overlay" aria-live="polite">
          <p>{overlayText}</p>
        </div>
      )}
    </div>
  );
}
