// How the machines of the Infrastructure step read in the summaries.
import { isBlankRow, type MachineRow } from "../steps/infrastructure/data";

// The rows that name a machine; blank rows are left out of every count.
export function namedRows(rows: readonly MachineRow[]): MachineRow[] {
  return rows.filter((row) => !isBlankRow(row));
}

// The number of machines when there is at least one and every one passed
// its connectivity check; null otherwise (none named, one failed or never
// checked).
export function connectedCount(rows: readonly MachineRow[]): number | null {
  const named = namedRows(rows);
  if (named.length === 0) return null;
  return named.every((row) => row.connectionCheck === "succeed") ? named.length : null;
}
