// The rules of the Infrastructure step that need no back end: the rows of
// each group, the errors they earn, what the probe is sent and how its
// answer lands on the rows, and whether the machines offer what the
// selected modules need.
import type { FetchVmClusterResourcesParams } from "../../../backEndCommands";
import { readSshPort, SSH_PORT_ERROR } from "../../../document/sshPort";
import { errorMessage } from "../../../kit/errorMessage";
import type { ErrorMap } from "../../stepData";
import { namedRows } from "../../summary/machineLines";
import { neededTotals, type ResourceTotals } from "../../summary/moduleTotals";
import type { ModuleNode } from "../modules/data";
import { machineKey } from "./machineAddress";
import { blankMachineRow, isBlankRow, noResources, type InfrastructureData, type MachineRow } from "./data";

export type MachineGroup = "control_plane_nodes" | "worker_nodes";

export const MACHINE_GROUPS: readonly MachineGroup[] = ["control_plane_nodes", "worker_nodes"];

// Machines with an address each group needs at least.
export const GROUP_MINIMUM: Readonly<Record<MachineGroup, number>> = { control_plane_nodes: 3, worker_nodes: 2 };

// The platform's core system module of the embedded catalog: what the
// machines must at least carry when nothing is selected.
export const CORE_MODULE_ID = "7d1c3a52-5b0e-4c8e-9f4a-2e6b1d9c0a11";

export const REQUEST_FAILED = "useInfrastructureStep.FetchResourcesFailed";
export const VMS_UNREACHABLE = "useInfrastructureStep.VmsUnreachable";
export const VMS_NOT_CONNECTED = "Validation.VmsNotConnected";
export const INSUFFICIENT_RESOURCES = "Validation.InsufficientResources";
export const ROW_REQUIRED = "Validation.FieldRequired";
export const ROW_CANT_CONNECT = "VmRow.CantConnect";

export function requestKey(group: MachineGroup): string {
  return `${group}.request`;
}

export function rowKey(group: MachineGroup, index: number): string {
  return `${group}.${index}`;
}

// The rows with blank ones appended up to the group's minimum; the same
// list when it is long enough.
export function paddedRows(rows: readonly MachineRow[], group: MachineGroup): MachineRow[] {
  const missing = GROUP_MINIMUM[group] - rows.length;
  if (missing <= 0) return rows as MachineRow[];
  return [...rows, ...Array.from({ length: missing }, blankMachineRow)];
}

// A row as it is before any probe: no check, no resources.
export function uncheckedRow(row: MachineRow): MachineRow {
  return { hostname: row.hostname, resources: noResources() };
}

// The row errors of one group. A group with too few addresses also gets an
// entry under its own name: it blocks Next and shows nowhere.
export function groupRowErrors(group: MachineGroup, rows: readonly MachineRow[]): Record<string, string> {
  const tooFew = namedRows(rows).length < GROUP_MINIMUM[group];
  const errors: Record<string, string> = {};
  rows.forEach((row, index) => {
    if (isBlankRow(row)) {
      if (tooFew || row.connectionCheck === "failed") errors[rowKey(group, index)] = ROW_REQUIRED;
    } else if (row.connectionCheck === "failed") {
      errors[rowKey(group, index)] = ROW_CANT_CONNECT;
    }
  });
  if (tooFew) errors[group] = ROW_REQUIRED;
  return errors;
}

// The errors of the SSH fields that need no back end: a blank user or key
// path, and a port text that is no port.
export function sshFieldErrors(data: InfrastructureData): Record<string, string> {
  const errors: Record<string, string> = {};
  if (data.ssh_user.trim() === "") errors["ssh.ssh_user"] = "Validation.Required";
  if (data.ssh_private_key_path.trim() === "") errors["ssh.ssh_private_key_path"] = "Validation.Required";
  if (readSshPort(data.ssh_port) === null) errors["ssh.ssh_port"] = SSH_PORT_ERROR;
  return errors;
}

// What fetch_vm_cluster_resources is sent for the rows of one group: the
// rows with an address, trimmed; the port text as typed (the probe reads it
// by the same rule as the page), null while it was never typed.
export function probeParams(data: InfrastructureData, rows: readonly MachineRow[]): FetchVmClusterResourcesParams {
  return {
    vm_nodes: namedRows(rows).map((row) => ({ hostname: row.hostname.trim() })),
    ssh_user: data.ssh_user,
    ssh_private_key_path: data.ssh_private_key_path.trim(),
    ssh_private_key_password: data.sshPrivateKeyPassword ?? null,
    ssh_port: data.ssh_port ?? null,
  };
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

// A count the machine reported; anything else counts as nothing.
function amount(value: unknown): number {
  return typeof value === "number" && Number.isFinite(value) && value >= 0 ? value : 0;
}

// True for an answer of the probe's form: an object of per-machine objects.
export function isProbeAnswer(answer: unknown): answer is Record<string, unknown> {
  return isRecord(answer) && Object.values(answer).every(isRecord);
}

// The rows with the probe's answer applied: a machine answered "success"
// passes with its resources, one answered otherwise fails with none, and a
// row the answer does not name stays as it was (blank rows are never sent).
export function withProbeAnswer(
  rows: readonly MachineRow[],
  answer: Readonly<Record<string, unknown>>,
  port: number,
): MachineRow[] {
  return rows.map((row) => {
    if (isBlankRow(row)) return row;
    const key = machineKey(row.hostname, port);
    if (!Object.hasOwn(answer, key)) return row;
    const entry = answer[key];
    if (isRecord(entry) && entry.status === "success") {
      const reported = isRecord(entry.resources) ? entry.resources : {};
      return {
        hostname: row.hostname,
        connectionCheck: "succeed",
        resources: {
          cpu: amount(reported.cpu),
          memory_mb: amount(reported.memory_mb),
          storage_mb: amount(reported.storage_mb),
        },
      };
    }
    return { hostname: row.hostname, connectionCheck: "failed", resources: noResources() };
  });
}

// The text of a failed probe call: the back end's text, an error's message,
// else a text of our own.
export function probeFailureText(error: unknown): string {
  return errorMessage(error) ?? REQUEST_FAILED;
}

// The text of a refused key path: the message, else the code, of the first
// issue the validation report holds for "path"; nothing for any other
// refusal (the check could not be made).
export function keyPathProblem(rejection: unknown): string | null {
  if (!isRecord(rejection) || !Array.isArray(rejection.path)) return null;
  const first: unknown = rejection.path[0];
  if (!isRecord(first)) return null;
  if (typeof first.message === "string" && first.message !== "") return first.message;
  if (typeof first.code === "string" && first.code !== "") return first.code;
  return null;
}

// What the selection needs; with nothing selected, what the core module
// needs.
export function neededResources(modules: readonly ModuleNode[], selection: readonly string[]): ResourceTotals {
  return neededTotals(modules, selection.length > 0 ? selection : [CORE_MODULE_ID]);
}

// The sum over the machines that passed; the others offer nothing.
export function availableResources(data: InfrastructureData): ResourceTotals {
  const sum = { cpu: 0, memory_mb: 0, storage_mb: 0 };
  for (const row of [...data.control_plane_nodes, ...data.worker_nodes]) {
    if (row.connectionCheck !== "succeed") continue;
    sum.cpu += row.resources.cpu;
    sum.memory_mb += row.resources.memory_mb;
    sum.storage_mb += row.resources.storage_mb;
  }
  return sum;
}

export function resourcesSuffice(available: ResourceTotals, needed: ResourceTotals): boolean {
  return (
    available.cpu >= needed.cpu && available.memory_mb >= needed.memory_mb && available.storage_mb >= needed.storage_mb
  );
}

// Every error of the step's answers once both groups were probed: the SSH
// fields, the rows, then whether all machines passed and, if so, whether
// they offer enough.
export function infrastructureErrors(data: InfrastructureData, needed: ResourceTotals): ErrorMap {
  const errors: Record<string, string> = { ...sshFieldErrors(data) };
  for (const group of MACHINE_GROUPS) Object.assign(errors, groupRowErrors(group, data[group]));
  const named = namedRows([...data.control_plane_nodes, ...data.worker_nodes]);
  if (named.some((row) => row.connectionCheck !== "succeed")) {
    errors.vm_connectivity = VMS_NOT_CONNECTED;
  } else if (named.length > 0 && !resourcesSuffice(availableResources(data), needed)) {
    errors.resources = INSUFFICIENT_RESOURCES;
  }
  return errors;
}

// The error map after row `removed` of the group was deleted: that row's
// entry goes, the entries of the rows after it move up by one.
export function errorsWithoutRow(errors: ErrorMap, group: MachineGroup, removed: number): ErrorMap {
  const prefix = `${group}.`;
  const result: Record<string, string> = {};
  for (const [key, text] of Object.entries(errors)) {
    const index = key.startsWith(prefix) ? key.slice(prefix.length) : "";
    if (!/^(0|[1-9][0-9]*)$/.test(index)) {
      result[key] = text;
      continue;
    }
    const position = Number(index);
    if (position < removed) result[key] = text;
    else if (position > removed) result[rowKey(group, position - 1)] = text;
  }
  return result;
}

// The badge of a group: shown once every row with an address has a check
// result (and there is at least one), passed when all of them passed.
export function groupStatus(rows: readonly MachineRow[]): { connected: number; total: number } | null {
  const named = namedRows(rows);
  if (named.length === 0 || named.some((row) => row.connectionCheck === undefined)) return null;
  return { connected: named.filter((row) => row.connectionCheck === "succeed").length, total: named.length };
}
