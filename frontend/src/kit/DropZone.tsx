// A file drop zone over its children. Files the predicate accepts and those
// it refuses are handed over apart, with whether the drop held more files
// than were handed over (the window names only so many); dropped folders are
// left out. Disabled,
// it still takes file drops so the web view never navigates to a dropped
// file, and does nothing with them. Files dropped on the program's window
// come from the window (windowFileDrops.ts) and go the same way; the window
// is told whether the zone is enabled, and takes none while it is not.
import { useRef, useState, type DragEvent, type ReactNode } from "react";

import { useWindowFileDrops } from "./windowFileDrops";

interface DropZoneProps {
  enabled: boolean;
  accepts: (file: File) => boolean;
  overlayText: string;
  onDrop: (accepted: File[], rejected: File[], moreFiles: boolean) => void;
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
  const take = (files: File[], moreFiles = false) => {
    depth.current = 0;
    setDragging(false);
    if (!enabled || (files.length === 0 && !moreFiles)) return;
    onDrop(
      files.filter((file) => accepts(file)),
      files.filter((file) => !accepts(file)),
      moreFiles,
    );
  };
  const onDropEvent = (event: DragEvent) => {
    if (!carriesFiles(event)) return;
    event.preventDefault();
    take(droppedFiles(event.dataTransfer));
  };
  useWindowFileDrops(enabled, setDragging, take);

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
