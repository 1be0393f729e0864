export interface MachineResources {
  cpu: number;
  memory_mb: number;
  storage_mb: number;
}

export type ConnectionCheck = "succeed" | "failed";

export interface MachineRow {
  // As typed; a row is blank when this is empty after trimming.
  hostname: string;
  connectionCheck?: ConnectionCheck;
  resources: MachineResources;
}

export interface InfrastructureData {
  control_plane_nodes: MachineRow[];
  worker_nodes: MachineRow[];
  ssh_user: string;
  ssh_private_key_path: string;
  // Absent until typed; empty after being cleared.
  sshPrivateKeyPassword?: string;
  // The port of every machine as typed; absent until typed.
  ssh_port?: string;
}

export function noResources(): MachineResources {
  return { cpu: 0, memory_mb: 0, storage_mb: 0 };
}

export function blankMachineRow(): MachineRow {
  return { hostname: "", resources: noResources() };
}

// The rows are padded with blank ones when the step is shown.
export function infrastructureDefaults(): InfrastructureData {
  return { control_plane_nodes: [], worker_nodes: [], ssh_user: "", ssh_private_key_path: "" };
}

export function isBlankRow(row: MachineRow): boolean {
  return row.hostname.trim() === "";
}
