// @vitest-environment node
import { describe, expect, it } from "vitest";

import { machine } from "../../../testing/sampleAnswers";
import type { ModuleNode } from "../modules/data";
import { blankMachineRow, infrastructureDefaults, type InfrastructureData, type MachineRow } from "./data";
import {
  CORE_MODULE_ID,
  errorsWithoutRow,
  groupRowErrors,
  groupStatus,
  infrastructureErrors,
  keyPathProblem,
  neededResources,
  probeFailureText,
  probeParams,
  sshFieldErrors,
  withProbeAnswer,
} from "./machineChecks";

const blank = blankMachineRow();
const failed = (hostname: string): MachineRow => ({ ...machine(hostname, false), connectionCheck: "failed" });
const unchecked = (hostname: string) => machine(hostname, false);
const sized = (hostname: string, cpu: number, memory_mb: number, storage_mb: number): MachineRow => ({
  hostname,
  connectionCheck: "succeed",
  resources: { cpu, memory_mb, storage_mb },
});

function answers(overrides: Partial<InfrastructureData>): InfrastructureData {
  return {
    ...infrastructureDefaults(),
    ssh_user: "ubuntu",
    ssh_private_key_path: "/keys/id",
    control_plane_nodes: [machine("10.0.0.1"), machine("10.0.0.2"), machine("10.0.0.3")],
    worker_nodes: [machine("10.0.0.4"), machine("10.0.0.5")],
    ...overrides,
  };
}

describe("row errors of a group", () => {
  it.each<[string, "control_plane_nodes" | "worker_nodes", MachineRow[], Record<string, string>]>([
    [
      "three control-plane machines",
      "control_plane_nodes",
      [machine("10.0.0.1"), unchecked("10.0.0.2"), machine("10.0.0.3")],
      {},
    ],
    [
      "two of three addresses: the blank row is required",
      "control_plane_nodes",
      [machine("10.0.0.1"), blank, unchecked("10.0.0.3")],
      { "control_plane_nodes.1": "Validation.FieldRequired", control_plane_nodes: "Validation.FieldRequired" },
    ],
    [
      "a row of blanks counts as blank",
      "worker_nodes",
      [machine("10.0.0.4"), { ...blank, hostname: "  \t" }],
      { "worker_nodes.1": "Validation.FieldRequired", worker_nodes: "Validation.FieldRequired" },
    ],
    [
      "a blank third worker beyond the two needed passes",
      "worker_nodes",
      [machine("10.0.0.4"), machine("10.0.0.5"), blank],
      {},
    ],
    [
      "a failed machine, and a blank row once the group is short",
      "worker_nodes",
      [failed("10.0.0.4"), blank],
      {
        "worker_nodes.0": "VmRow.CantConnect",
        "worker_nodes.1": "Validation.FieldRequired",
        worker_nodes: "Validation.FieldRequired",
      },
    ],
    [
      "a failed machine in a full group",
      "worker_nodes",
      [machine("10.0.0.4"), failed("10.0.0.5")],
      { "worker_nodes.1": "VmRow.CantConnect" },
    ],
  ])("%s", (_, group, rows, expected) => {
    expect(groupRowErrors(group, rows)).toEqual(expected);
  });
});

describe("the SSH fields", () => {
  it.each<[string, Partial<InfrastructureData>, Record<string, string>]>([
    ["all given, no port typed", {}, {}],
    ["port cleared", { ssh_port: "" }, {}],
    ["port with a plus", { ssh_port: "+2222" }, {}],
    ["port with leading zeros", { ssh_port: "022" }, {}],
    [
      "blank user and key path",
      { ssh_user: "  ", ssh_private_key_path: "\t" },
      {
        "ssh.ssh_user": "Validation.Required",
        "ssh.ssh_private_key_path": "Validation.Required",
      },
    ],
    ...["0", "65536", "+", "-22", "22.0", "ssh", " 22", "1e3"].map(
      (port): [string, Partial<InfrastructureData>, Record<string, string>] => [
        `port ${JSON.stringify(port)}`,
        { ssh_port: port },
        { "ssh.ssh_port": "Validation.SshPortInvalid" },
      ],
    ),
  ])("%s", (_, overrides, expected) => {
    expect(sshFieldErrors(answers(overrides))).toEqual(expected);
  });
});

describe("what the probe is sent", () => {
  it("sends the rows with an address, trimmed, and the port and passphrase as typed or null", () => {
    const data = answers({ ssh_user: " ubuntu", ssh_private_key_path: "  ~/.ssh/id_ed25519 " });
    expect(probeParams(data, [unchecked(" 10.0.0.1 "), blank, unchecked("[fd00::5]")])).toEqual({
      vm_nodes: [{ hostname: "10.0.0.1" }, { hostname: "[fd00::5]" }],
      ssh_user: " ubuntu",
      ssh_private_key_path: "~/.ssh/id_ed25519",
      ssh_private_key_password: null,
      ssh_port: null,
    });
    expect(probeParams({ ...data, sshPrivateKeyPassword: "", ssh_port: "2222" }, [])).toMatchObject({
      vm_nodes: [],
      ssh_private_key_password: "",
      ssh_port: "2222",
    });
  });
});

describe("the probe's answer on the rows", () => {
  const resources = { cpu: 4, memory_mb: 8192, storage_mb: 40960 };
  const answer = {
    "10.0.0.1:2222": { status: "success", resources },
    "10.0.0.2:2222": { status: "error", message: "Connection refused" },
    "[fd00::5]:2222": { status: "success", resources },
    "10.0.0.9:22": { status: "success", resources },
  };

  it("marks the machines it names, under the address as the probe writes it and the port read from the text", () => {
    const rows = [
      unchecked(" 10.0.0.1"),
      machine("10.0.0.2"),
      unchecked("[FD00:0::5]"),
      blank,
      failed("10.0.0.3"),
      unchecked("10.0.0.9"),
    ];
    expect(withProbeAnswer(rows, answer, 2222)).toEqual([
      { hostname: " 10.0.0.1", connectionCheck: "succeed", resources },
      { hostname: "10.0.0.2", connectionCheck: "failed", resources: { cpu: 0, memory_mb: 0, storage_mb: 0 } },
      { hostname: "[FD00:0::5]", connectionCheck: "succeed", resources },
      blank,
      // Not named in the answer: as it was.
      failed("10.0.0.3"),
      unchecked("10.0.0.9"),
    ]);
  });

  it("takes no name from the object's prototype and no count that is not a count", () => {
    const odd = {
      "10.0.0.1:22": { status: "success", resources: { cpu: -1, memory_mb: "8192", storage_mb: Infinity } },
    };
    expect(withProbeAnswer([unchecked("constructor"), unchecked("10.0.0.1")], odd, 22)).toEqual([
      unchecked("constructor"),
      { hostname: "10.0.0.1", connectionCheck: "succeed", resources: { cpu: 0, memory_mb: 0, storage_mb: 0 } },
    ]);
  });
});

describe("resource sufficiency", () => {
  const catalog: ModuleNode[] = [
    {
      id: CORE_MODULE_ID,
      namespace: "platform-system",
      name: "Platform Foundation",
      description: "",
      version: "1.4.0",
      system: true,
      resources: { cpu: 2, memory_mb: 4096, storage_mb: 10240 },
    },
    {
      id: "identity",
      namespace: "identity",
      name: "Identity",
      description: "",
      version: "1.0.0",
      system: false,
      resources: { cpu: 1.5, memory_mb: 3072, storage_mb: 20480 },
      children: [
        {
          id: "identity-ui",
          namespace: "identity",
          name: "UI",
          description: "",
          version: "1.0.0",
          system: false,
          resources: { cpu: 0.5, memory_mb: 1024, storage_mb: 0 },
        },
      ],
    },
  ];
  // Needs of core + identity + identity-ui: 4 CPU, 8192 MB, 30720 MB.
  const selection = [CORE_MODULE_ID, "identity", "identity-ui"];

  it("falls back to the core module when nothing is selected", () => {
    expect(neededResources(catalog, [])).toEqual({ cpu: 2, memory_mb: 4096, storage_mb: 10240 });
    expect(neededResources(catalog, selection)).toEqual({ cpu: 4, memory_mb: 8192, storage_mb: 30720 });
  });

  it.each<[string, MachineRow[], MachineRow[], Record<string, string>]>([
    [
      "exactly enough, spread over the machines",
      [sized("10.0.0.1", 1, 2048, 10240), sized("10.0.0.2", 1, 2048, 10240), sized("10.0.0.3", 1, 2048, 10240)],
      [sized("10.0.0.4", 0.5, 1024, 0), sized("10.0.0.5", 0.5, 1024, 0)],
      {},
    ],
    [
      "one core short",
      [sized("10.0.0.1", 1, 4096, 20480), sized("10.0.0.2", 1, 4096, 20480), sized("10.0.0.3", 0, 0, 0)],
      [sized("10.0.0.4", 0.5, 0, 0), sized("10.0.0.5", 0.5, 0, 0)],
      { resources: "Validation.InsufficientResources" },
    ],
    [
      "one megabyte of storage short",
      [sized("10.0.0.1", 4, 8192, 30719), sized("10.0.0.2", 0, 0, 0), sized("10.0.0.3", 0, 0, 0)],
      [sized("10.0.0.4", 0, 0, 0), sized("10.0.0.5", 0, 0, 0)],
      { resources: "Validation.InsufficientResources" },
    ],
    [
      "a failed machine: connectivity first, resources not judged",
      [failed("10.0.0.1"), sized("10.0.0.2", 0, 0, 0), sized("10.0.0.3", 0, 0, 0)],
      [sized("10.0.0.4", 0, 0, 0), sized("10.0.0.5", 0, 0, 0)],
      { "control_plane_nodes.0": "VmRow.CantConnect", vm_connectivity: "Validation.VmsNotConnected" },
    ],
    [
      "a machine never checked blocks as well, without a row error",
      [unchecked("10.0.0.1"), machine("10.0.0.2"), machine("10.0.0.3")],
      [machine("10.0.0.4"), machine("10.0.0.5")],
      { vm_connectivity: "Validation.VmsNotConnected" },
    ],
    [
      "a blank extra worker is ignored",
      [sized("10.0.0.1", 4, 8192, 30720), machine("10.0.0.2"), machine("10.0.0.3")],
      [machine("10.0.0.4"), machine("10.0.0.5"), blank],
      {},
    ],
    [
      "no machine at all: the rows, not the resources",
      [blank, blank, blank],
      [blank, blank],
      {
        "control_plane_nodes.0": "Validation.FieldRequired",
        "control_plane_nodes.1": "Validation.FieldRequired",
        "control_plane_nodes.2": "Validation.FieldRequired",
        control_plane_nodes: "Validation.FieldRequired",
        "worker_nodes.0": "Validation.FieldRequired",
        "worker_nodes.1": "Validation.FieldRequired",
        worker_nodes: "Validation.FieldRequired",
      },
    ],
  ])("%s", (_, control_plane_nodes, worker_nodes, expected) => {
    const needed = neededResources(catalog, selection);
    expect(infrastructureErrors(answers({ control_plane_nodes, worker_nodes }), needed)).toEqual(expected);
  });

  it("counts nothing from a machine that did not pass, whatever its row says", () => {
    const lying: MachineRow = {
      hostname: "10.0.0.9",
      connectionCheck: "failed",
      resources: { cpu: 64, memory_mb: 1 << 20, storage_mb: 1 << 30 },
    };
    const rows = [lying, sized("10.0.0.2", 0, 0, 0), sized("10.0.0.3", 0, 0, 0)];
    const errors = infrastructureErrors(answers({ control_plane_nodes: rows }), {
      cpu: 1,
      memory_mb: 0,
      storage_mb: 0,
    });
    expect(errors.vm_connectivity).toBe("Validation.VmsNotConnected");
  });
});

describe("the group's badge", () => {
  it.each<[string, MachineRow[], ReturnType<typeof groupStatus>]>([
    ["no rows", [], null],
    ["blank rows only", [blank, blank], null],
    ["one named row unchecked", [machine("10.0.0.1"), unchecked("10.0.0.2"), blank], null],
    [
      "all named rows passed, blanks not counted",
      [machine("10.0.0.1"), blank, machine("10.0.0.2")],
      { connected: 2, total: 2 },
    ],
    ["one failed", [machine("10.0.0.1"), failed("10.0.0.2")], { connected: 1, total: 2 }],
  ])("%s", (_, rows, expected) => {
    expect(groupStatus(rows)).toEqual(expected);
  });
});

describe("deleting a worker row", () => {
  it("drops its error and moves the errors of the rows below up", () => {
    const errors = {
      "worker_nodes.1": "a",
      "worker_nodes.2": "b",
      "worker_nodes.3": "c",
      "worker_nodes.request": "d",
      worker_nodes: "e",
      "control_plane_nodes.3": "f",
      "worker_nodes.03": "g",
    };
    expect(errorsWithoutRow(errors, "worker_nodes", 2)).toEqual({
      "worker_nodes.1": "a",
      "worker_nodes.2": "c",
      "worker_nodes.request": "d",
      worker_nodes: "e",
      "control_plane_nodes.3": "f",
      "worker_nodes.03": "g",
    });
  });
});

describe("the texts of failed calls", () => {
  it.each<[string, unknown, string]>([
    ["a text as it came", "Invalid socket address: 'node1:22'", "Invalid socket address: 'node1:22'"],
    ["an error's message", new Error("The bridge answered 500"), "The bridge answered 500"],
    ["an empty text", "", "useInfrastructureStep.FetchResourcesFailed"],
    ["anything else", 42, "useInfrastructureStep.FetchResourcesFailed"],
  ])("probe failure: %s", (_, error, text) => {
    expect(probeFailureText(error)).toBe(text);
  });

  it.each<[string, unknown, string | null]>([
    [
      "the message of the first path issue",
      {
        path: [
          { code: "file_missing", message: "No such file", params: {} },
          { code: "x", message: "later" },
        ],
      },
      "No such file",
    ],
    [
      "the code when the message is null",
      { path: [{ code: "file_missing", message: null, params: {} }] },
      "file_missing",
    ],
    ["a report about another field", { schema: [{ code: "invalid", message: "missing field `path`" }] }, null],
    ["a plain text", "Command validate_ssh_private_key_path not found", null],
  ])("key check: %s", (_, rejection, text) => {
    expect(keyPathProblem(rejection)).toBe(text);
  });
});
