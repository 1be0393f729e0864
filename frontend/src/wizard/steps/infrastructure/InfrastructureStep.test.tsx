import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";

import type { FetchVmClusterResourcesParams } from "../../../backEndCommands";
import { NotificationProvider } from "../../../kit/notifications";
import { LocaleProvider } from "../../../locale/LocaleProvider";
import { deferred, installFakeBackEnd, type FakeBackEnd } from "../../../testing/fakeBackEnd";
import { Wizard } from "../../Wizard";
import { CORE_MODULE_ID } from "./machineChecks";

const catalog = [
  {
    id: CORE_MODULE_ID,
    namespace: "platform-system",
    name: "Platform Foundation",
    description: "",
    version: "1.4.0",
    system: true,
    resources: { cpu: 2, memory_mb: 4096, storage_mb: 10240 },
  },
];

const ENOUGH = { cpu: 2, memory_mb: 4096, storage_mb: 20480 };

type Entry = { status: "success"; resources: typeof ENOUGH } | { status: "error"; message: string };

// The probe as the back end answers it: each machine under its address and
// the port read from the text; a text that is no IP address fails the call.
function probeOf(machines: Record<string, Entry>) {
  return ({ params }: Record<string, unknown>) => {
    const { vm_nodes, ssh_port } = params as FetchVmClusterResourcesParams;
    const port = ssh_port === null || ssh_port === "" ? 22 : Number(ssh_port);
    const answer: Record<string, Entry> = {};
    for (const { hostname } of vm_nodes) {
      if (!/^(\d+\.\d+\.\d+\.\d+|\[[0-9a-f:]+\])$/i.test(hostname))
        throw `Invalid socket address: '${hostname}:${port}'`;
      answer[`${hostname}:${port}`] = machines[hostname] ?? { status: "error", message: "Connection refused" };
    }
    return answer;
  };
}

const up = (resources = ENOUGH): Entry => ({ status: "success", resources });
const fiveUp = Object.fromEntries(
  ["10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5"].map((host) => [host, up()]),
);

let backEnd: FakeBackEnd;

afterEach(() => {
  cleanup();
  backEnd.remove();
});

const next = () => fireEvent.click(screen.getByRole("button", { name: "Next" }));
const heading = () => screen.getByRole("heading", { level: 1 }).textContent;
const card = (name: string) => screen.getByRole("region", { name });
const controlPlane = () => card("Control Plane Virtual Machines");
const workers = () => card("Worker Virtual Machines");
const rows = (group: HTMLElement) =>
  within(group).getAllByRole("textbox", { name: /^Address \d+$/ }) as HTMLInputElement[];
const summary = () => screen.getByRole("complementary", { name: "Summary" });
const type = (input: HTMLElement, value: string) => fireEvent.change(input, { target: { value } });
const probes = () => backEnd.calls.filter((call) => call.command === "fetch_vm_cluster_resources");
const sentHosts = () =>
  probes().map((call) => (call.args.params as FetchVmClusterResourcesParams).vm_nodes.map((node) => node.hostname));

async function openStep(answers: Record<string, unknown> = {}) {
  backEnd = installFakeBackEnd({
    first_time_installation: true,
    get_available_modules: catalog,
    get_installed_modules: [],
    check_updates: null,
    validate_ssh_private_key_path: null,
    fetch_vm_cluster_resources: probeOf(fiveUp),
    ...answers,
  });
  render(
    <LocaleProvider chooseLocale={async () => "en"}>
      <NotificationProvider>
        <Wizard />
      </NotificationProvider>
    </LocaleProvider>,
  );
  // The start-up load comes first; a busy machine can take its time.
  fireEvent.click(await screen.findByRole("checkbox", { name: /I accept the/ }, { timeout: 15_000 }));
  await act(async () => next());
  await act(async () => next());
  expect(heading()).toBe("Infrastructure");
}

function fillCredential({
  user = "ubuntu",
  key = "/keys/id_ed25519",
  port,
}: { user?: string; key?: string; port?: string } = {}) {
  type(screen.getByLabelText("SSH user"), user);
  type(screen.getByLabelText("Private key path"), key);
  if (port !== undefined) type(screen.getByLabelText("SSH port"), port);
}

function fillMachines(controlPlaneHosts: string[], workerHosts: string[]) {
  controlPlaneHosts.forEach((host, index) => type(rows(controlPlane())[index], host));
  workerHosts.forEach((host, index) => {
    if (index >= rows(workers()).length) fireEvent.click(within(workers()).getByRole("button", { name: "Add VM" }));
    type(rows(workers())[index], host);
  });
}

const fillFive = () => fillMachines(["10.0.0.1", "10.0.0.2", "10.0.0.3"], ["10.0.0.4", "10.0.0.5"]);

describe("the machine rows", () => {
  it("pads the groups to three and two rows; Add VM appends a worker, and workers from the third on can be deleted", async () => {
    await openStep();
    expect(rows(controlPlane())).toHaveLength(3);
    expect(rows(workers())).toHaveLength(2);
    expect(within(controlPlane()).queryByRole("button", { name: "Add VM" })).toBeNull();
    expect(screen.queryAllByRole("button", { name: "Delete this VM" })).toHaveLength(0);
    expect(rows(controlPlane())[0].placeholder).toMatch(/^e\.g\. \d+\.\d+\.\d+\.\d+$/);

    fillMachines([], ["10.0.0.4", "10.0.0.5", "10.0.0.6", "10.0.0.7"]);
    expect(within(workers()).getAllByRole("button", { name: "Delete this VM" })).toHaveLength(2);
    fireEvent.click(within(workers()).getAllByRole("button", { name: "Delete this VM" })[0]);
    expect(rows(workers()).map((row) => row.value)).toEqual(["10.0.0.4", "10.0.0.5", "10.0.0.7"]);
  });

  it("moves a row's error up with it when a row above is deleted", async () => {
    await openStep({ fetch_vm_cluster_resources: probeOf({ ...fiveUp, "10.0.0.6": up() }) });
    fillCredential();
    fillMachines([], ["10.0.0.4", "10.0.0.5", "10.0.0.6", "10.0.0.8"]);
    await act(async () => fireEvent.click(within(workers()).getByRole("button", { name: "Validate" })));
    expect(within(workers()).getAllByText("Can't connect to VM")).toHaveLength(1);
    fireEvent.click(within(workers()).getAllByRole("button", { name: "Delete this VM" })[0]);
    const [, , last] = rows(workers());
    expect(last.value).toBe("10.0.0.8");
    expect(last.closest("li")?.textContent).toContain("Can't connect to VM");
  });
});

describe("Next", () => {
  it("asks for the user and the key path, and sends nothing without them", async () => {
    await openStep();
    fillFive();
    await act(async () => next());
    expect(heading()).toBe("Infrastructure");
    const credential = card("SSH Credentials");
    expect(
      within(credential)
        .getAllByRole("alert")
        .map((alert) => alert.textContent),
    ).toEqual(["Required", "Required"]);
    expect(backEnd.commands()).not.toContain("validate_ssh_private_key_path");
    expect(probes()).toHaveLength(0);
  });

  it.each(["0", "70000", "+", "-22", "22.5", "ssh"])(
    "refuses the port text %j at the port field and sends nothing",
    async (port) => {
      await openStep();
      fillCredential({ port });
      fillFive();
      await act(async () => next());
      expect(heading()).toBe("Infrastructure");
      expect(screen.getByLabelText("SSH port").getAttribute("aria-invalid")).toBe("true");
      expect(within(card("SSH Credentials")).getByRole("alert").textContent).toBe("Port must be between 1 and 65535");
      expect(backEnd.commands()).not.toContain("validate_ssh_private_key_path");
      expect(probes()).toHaveLength(0);
    },
  );

  it("probes both groups at once with trimmed addresses and key path, and advances when all five answer", async () => {
    const controlPlaneAnswer = deferred<unknown>();
    const probe = probeOf(fiveUp);
    let call = 0;
    await openStep({
      fetch_vm_cluster_resources: (args: Record<string, unknown>) =>
        call++ === 0 ? controlPlaneAnswer.promise.then(() => probe(args)) : probe(args),
    });
    fillCredential({ key: "  /keys/id_ed25519 " });
    fillMachines([" 10.0.0.1", "10.0.0.2 ", "10.0.0.3"], ["10.0.0.4", "10.0.0.5"]);
    await act(async () => next());
    // Both calls are out before the first one answers.
    expect(sentHosts()).toEqual([
      ["10.0.0.1", "10.0.0.2", "10.0.0.3"],
      ["10.0.0.4", "10.0.0.5"],
    ]);
    expect(probes()[0].args.params).toEqual({
      vm_nodes: [{ hostname: "10.0.0.1" }, { hostname: "10.0.0.2" }, { hostname: "10.0.0.3" }],
      ssh_user: "ubuntu",
      ssh_private_key_path: "/keys/id_ed25519",
      ssh_private_key_password: null,
      ssh_port: null,
    });
    expect(backEnd.calls.find((entry) => entry.command === "validate_ssh_private_key_path")?.args).toEqual({
      path: "/keys/id_ed25519",
    });
    expect(heading()).toBe("Infrastructure");
    await act(async () => controlPlaneAnswer.resolve(null));
    expect(heading()).toBe("Configuration");
  });

  it("keeps the step when a machine does not answer: its row fails and the summary says all must pass", async () => {
    await openStep({
      fetch_vm_cluster_resources: probeOf({
        ...fiveUp,
        "10.0.0.5": { status: "error", message: "Connection refused" },
      }),
    });
    fillCredential();
    fillFive();
    await act(async () => next());
    expect(heading()).toBe("Infrastructure");
    const failedRow = rows(workers())[1].closest("li") as HTMLElement;
    expect(failedRow.textContent).toContain("Connection failed");
    expect(failedRow.textContent).toContain("Can't connect to VM");
    expect(failedRow.textContent).not.toContain("Connection refused");
    expect(within(summary()).getByRole("alert").textContent).toBe("All VMs must pass the connectivity check");
    expect(within(workers()).getByRole("status", { name: "1 of 2 machines connected" }).textContent).toBe(
      "Connected: 1/2",
    );
    expect(within(controlPlane()).getByRole("status", { name: "3 of 3 machines connected" }).textContent).toBe(
      "Connected: 3/3",
    );
    // Every control-plane machine passed: its line shows; the workers' does not.
    expect(summary().textContent).toContain("3 Control Plane nodes connected");
    expect(summary().textContent).not.toContain("Worker node");
  });

  it("shows a failed probe under both groups with the unreachable message, and marks no row", async () => {
    await openStep();
    fillCredential();
    fillMachines(["10.0.0.1", "node2", "10.0.0.3"], ["10.0.0.4", "10.0.0.5"]);
    await act(async () => next());
    expect(heading()).toBe("Infrastructure");
    for (const group of [controlPlane(), workers()]) {
      expect(within(group).getByRole("alert").textContent).toBe("Invalid socket address: 'node2:22'");
      expect(within(group).queryByText("Connected")).toBeNull();
    }
    expect(within(summary()).getByRole("alert").textContent).toBe(
      "Could not reach the VMs — check the addresses and SSH credentials.",
    );
  });

  it("refuses machines that together offer less than the selection needs", async () => {
    const small = Object.fromEntries(
      Object.keys(fiveUp).map((host) => [host, up({ cpu: 0.25, memory_mb: 4096, storage_mb: 20480 })]),
    );
    await openStep({ fetch_vm_cluster_resources: probeOf(small) });
    fillCredential();
    fillFive();
    await act(async () => next());
    expect(heading()).toBe("Infrastructure");
    expect(within(summary()).getByRole("alert").textContent).toBe("Insufficient resources for the selected modules");
    expect(summary().textContent).toContain("2 Worker nodes connected");
  });

  it("finds the answers under the port typed and under the probe's form of an IPv6 address", async () => {
    const machines = { ...fiveUp, "[FD00:0::5]": up() };
    await openStep({
      fetch_vm_cluster_resources: (args: Record<string, unknown>) => {
        const answer = probeOf(machines)(args);
        // The back end writes IPv6 addresses compressed and in lower case.
        return Object.fromEntries(
          Object.entries(answer).map(([key, value]) => [key.replace("[FD00:0::5]", "[fd00::5]"), value]),
        );
      },
    });
    fillCredential({ port: "+2222" });
    fillMachines(["10.0.0.1", "10.0.0.2", "10.0.0.3"], ["10.0.0.4", "[FD00:0::5]"]);
    await act(async () => next());
    expect((probes()[0].args.params as FetchVmClusterResourcesParams).ssh_port).toBe("+2222");
    expect(heading()).toBe("Configuration");
  });

  it("probes again after the SSH user changed, since that clears every row's check", async () => {
    await openStep();
    fillCredential();
    fillFive();
    await act(async () => fireEvent.click(within(controlPlane()).getByRole("button", { name: "Validate" })));
    expect(within(controlPlane()).getAllByText("Connected")).toHaveLength(3);
    type(screen.getByLabelText("SSH user"), "admin");
    expect(within(controlPlane()).queryByText("Connected")).toBeNull();
    expect(within(controlPlane()).queryByRole("status")).toBeNull();
    await act(async () => next());
    expect(probes()).toHaveLength(3);
    expect((probes()[2].args.params as FetchVmClusterResourcesParams).ssh_user).toBe("admin");
    expect(heading()).toBe("Configuration");
  });

  it("drops an answer about a credential that changed while the probe ran", async () => {
    const answer = deferred<unknown>();
    await openStep({
      fetch_vm_cluster_resources: (args: Record<string, unknown>) => answer.promise.then(() => probeOf(fiveUp)(args)),
    });
    fillCredential();
    fillFive();
    await act(async () => next());
    type(screen.getByLabelText("Private key password"), "secret");
    await act(async () => answer.resolve(null));
    expect(heading()).toBe("Infrastructure");
    expect(screen.queryByText("Connected")).toBeNull();
    expect(within(summary()).getByRole("alert").textContent).toBe("All VMs must pass the connectivity check");
  });
});

describe("Validate", () => {
  it("probes its own group and replaces every error of the step with that group's row errors", async () => {
    const answer = deferred<unknown>();
    await openStep({
      fetch_vm_cluster_resources: (args: Record<string, unknown>) =>
        answer.promise.then(() => probeOf({ "10.0.0.1": up(), "10.0.0.3": up() })(args)),
    });
    fillCredential();
    fillMachines(["10.0.0.1", "10.0.0.2", "10.0.0.3"], ["10.0.0.4"]);
    await act(async () => next());
    await act(async () => answer.resolve(null));
    expect(within(workers()).getByText("Field is required")).toBeTruthy();

    const pending = deferred<unknown>();
    backEnd.answer("fetch_vm_cluster_resources", (args: Record<string, unknown>) =>
      pending.promise.then(() => probeOf({ "10.0.0.1": up(), "10.0.0.3": up() })(args)),
    );
    const validate = within(controlPlane()).getByRole("button", { name: "Validate" }) as HTMLButtonElement;
    await act(async () => fireEvent.click(validate));
    expect(validate.disabled).toBe(true);
    expect(validate.getAttribute("aria-busy")).toBe("true");
    await act(async () => pending.resolve(null));
    expect(validate.disabled).toBe(false);
    expect(sentHosts().at(-1)).toEqual(["10.0.0.1", "10.0.0.2", "10.0.0.3"]);
    expect(
      within(controlPlane())
        .getAllByRole("alert")
        .map((alert) => alert.textContent),
    ).toEqual(["Can't connect to VM"]);
    // The workers' errors and the summary's went with the old map; the worker
    // that failed keeps its mark.
    expect(
      within(workers())
        .getAllByRole("alert")
        .map((alert) => alert.textContent),
    ).toEqual(["Can't connect to VM"]);
    expect(within(summary()).queryByRole("alert")).toBeNull();
    expect(within(controlPlane()).getByRole("status").textContent).toBe("Connected: 2/3");
  });

  it("shows a failed probe under its own card only", async () => {
    await openStep({
      fetch_vm_cluster_resources: () =>
        Promise.reject({
          message: "Failed to read SSH private key from '/keys/id_ed25519': No such file or directory",
        }),
    });
    fillCredential();
    fillFive();
    await act(async () => fireEvent.click(within(workers()).getByRole("button", { name: "Validate" })));
    expect(within(workers()).getByRole("alert").textContent).toBe(
      "Failed to read SSH private key from '/keys/id_ed25519': No such file or directory",
    );
    expect(within(controlPlane()).queryByRole("alert")).toBeNull();
    expect(within(summary()).queryByRole("alert")).toBeNull();
  });

  it("stops at the key check when the back end refuses the key file", async () => {
    await openStep({
      validate_ssh_private_key_path: () =>
        Promise.reject({ path: [{ code: "not_found", message: "The key file does not exist", params: {} }] }),
    });
    fillCredential();
    fillFive();
    await act(async () => fireEvent.click(within(controlPlane()).getByRole("button", { name: "Validate" })));
    expect(within(card("SSH Credentials")).getByRole("alert").textContent).toBe("The key file does not exist");
    expect(probes()).toHaveLength(0);
  });
});

describe("the key path", () => {
  it("is checked when the field is left; only the newest answer shows, and typing discards it", async () => {
    const first = deferred<unknown>();
    const second = deferred<unknown>();
    const pending = [first, second];
    await openStep({ validate_ssh_private_key_path: () => pending.shift()?.promise });
    const field = screen.getByLabelText("Private key path");
    const credential = card("SSH Credentials");

    type(field, " /keys/old ");
    fireEvent.blur(field);
    type(field, "/keys/new");
    fireEvent.blur(field);
    expect(
      backEnd.calls.filter((call) => call.command === "validate_ssh_private_key_path").map((call) => call.args),
    ).toEqual([{ path: "/keys/old" }, { path: "/keys/new" }]);
    await act(async () => first.reject({ path: [{ code: "not_found", message: "old answer", params: {} }] }));
    expect(within(credential).queryByRole("alert")).toBeNull();
    await act(async () => second.reject({ path: [{ code: "unreadable", message: null, params: {} }] }));
    expect(within(credential).getByRole("alert").textContent).toBe("unreadable");

    type(field, "/keys/newer");
    expect(within(credential).queryByRole("alert")).toBeNull();
    type(field, "   ");
    fireEvent.blur(field);
    expect(backEnd.commands().filter((command) => command === "validate_ssh_private_key_path")).toHaveLength(2);
  });

  it("shows what the check of Validate says about the key, not what leaving the field said before", async () => {
    const verdicts: unknown[] = [
      { path: [{ code: "not_found", message: "The key file does not exist", params: {} }] },
      null,
    ];
    await openStep({
      validate_ssh_private_key_path: () => {
        const verdict = verdicts.shift();
        return verdict === null ? Promise.resolve(null) : Promise.reject(verdict);
      },
    });
    fillCredential();
    fillFive();
    const credential = card("SSH Credentials");
    await act(async () => fireEvent.blur(screen.getByLabelText("Private key path")));
    expect(within(credential).getByRole("alert").textContent).toBe("The key file does not exist");
    // The file was put in place meanwhile.
    await act(async () => fireEvent.click(within(controlPlane()).getByRole("button", { name: "Validate" })));
    expect(within(credential).queryByRole("alert")).toBeNull();
    expect(probes()).toHaveLength(1);
  });

  it("takes a file picked with Browse and checks it at once; a cancelled dialog changes nothing", async () => {
    await openStep({
      "dialog.open": "/home/operator/.ssh/id_rsa",
      validate_ssh_private_key_path: () =>
        Promise.reject({ path: [{ code: "encrypted", message: "The key is protected by a passphrase", params: {} }] }),
    });
    const credential = card("SSH Credentials");
    await act(async () => fireEvent.click(within(credential).getByRole("button", { name: "Browse" })));
    expect((screen.getByLabelText("Private key path") as HTMLInputElement).value).toBe("/home/operator/.ssh/id_rsa");
    expect(backEnd.calls.find((call) => call.command === "dialog.open")?.args).toMatchObject({
      multiple: false,
      directory: false,
    });
    expect(within(credential).getByRole("alert").textContent).toBe("The key is protected by a passphrase");

    backEnd.answer("dialog.open", null);
    await act(async () => fireEvent.click(within(credential).getByRole("button", { name: "Browse" })));
    expect((screen.getByLabelText("Private key path") as HTMLInputElement).value).toBe("/home/operator/.ssh/id_rsa");
    expect(backEnd.commands().filter((command) => command === "validate_ssh_private_key_path")).toHaveLength(1);
  });
});
