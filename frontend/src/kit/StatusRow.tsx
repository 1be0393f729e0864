// A status row: a mark (connected, pending, insufficient or failed) in
// front of its text, and optionally a value at its end. The mark is
// decorative: the row's text says the same.
import type { ReactNode } from "react";

export type Status = "connected" | "pending" | "insufficient" | "failed";

const PATHS: Record<Status, string> = {
  connected: "M5 10.5l3.2 3.2L15 7",
  pending: "M10 5.5V10l3 2",
  insufficient: "M10 5.5v5.5M10 14v.5",
  failed: "M6.5 6.5l7 7M13.5 6.5l-7 7",
};

export function StatusIcon({ status }: { status: Status }) {
  return (
    <svg className={`status-icon status-icon--${status}`} viewBox="0 0 20 20" width="18" height="18" aria-hidden="true">
      <circle cx="10" cy="10" r="9" />
      <path d={PATHS[status]} />
    </svg>
  );
}

export function StatusRow({ status, children, value }: { status: Status; children: ReactNode; value?: ReactNode }) {
  return (
    <li className={`status-row status-row--${status}`} data-status={status}>
      <StatusIcon status={status} />
      <span className="status-row__text">{children}</span>
      {value !== undefined && <span className="status-row__value">{value}</span>}
    </li>
  );
}
