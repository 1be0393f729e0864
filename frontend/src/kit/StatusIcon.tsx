// The mark in front of a status row: connected, pending, insufficient or
// failed. Decorative: the row's text says the same.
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
