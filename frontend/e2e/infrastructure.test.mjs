// The Infrastructure step in chromium against the real back end through the
// test bridge: five loopback SSH machines (the test tree's ssh_machines
// tool), one address where nothing answers, and a catalog of our own whose
// needs those machines meet or not. Screenshots go to
// test-results/screenshots/.
import assert from "node:assert/strict";
import { mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { launchBrowser, screenshot, skipBrowserTests, startBridge } from "./harness.mjs";
import { startSshMachines } from "./peers.mjs";
import { card, clickNext, fillInfrastructure, heading, openWizard, waitForStartup } from "./wizardPage.mjs";

// A catalog of one system module asking for the given resources.
const catalog = ({ cpu, memory, storage }) =>
  "bundles:\n" +
  "  - {id: 00000000-0000-4000-8000-0000000000c1, name: Probe Base, version: '1', namespace: base, description: b,\n" +
  `     system: true, resources: {cpu: ${cpu}, memory: ${memory}, storage: ${storage}}}\n`;

let folder;
let machines;
let browser;
const bridges = {};

const skip = skipBrowserTests();

before(async () => {
  if (skip) return;
  folder = await mkdtemp(path.join(tmpdir(), "infrastructure-e2e-"));
  // Any computer running the tests has this much; none has a thousand cores.
  await writeFile(path.join(folder, "small.yaml"), catalog({ cpu: "100m", memory: "64Mi", storage: "1Mi" }));
  await writeFile(path.join(folder, "huge.yaml"), catalog({ cpu: 1000, memory: "64Mi", storage: "1Mi" }));
  machines = await startSshMachines(5);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  for (const bridge of Object.values(bridges)) await bridge.stop();
  await machines?.stop();
  if (folder) await rm(folder, { recursive: true, force: true });
});

// Opens the wizard on the Infrastructure step, through a bridge of its own
// (a fresh state folder, so a fresh known-hosts file) on the catalog named.
// `answers` stands in for commands as openWizard has it.
async function openInfrastructure(t, catalogName, { answers = {} } = {}) {
  const bridge = await startBridge({ INSTALLER_BUNDLE: path.join(folder, catalogName) });
  bridges[t.name] = bridge;
  const opened = await openWizard({ context: browser.context, url: bridge.url, answers });
  const { page } = opened;
  await waitForStartup(page);
  await page.getByRole("checkbox", { name: /I accept the/ }).check();
  await clickNext(page);
  await page.getByRole("heading", { level: 1, name: "Apps" }).waitFor();
  await clickNext(page);
  await page.getByRole("heading", { level: 1, name: "Infrastructure" }).waitFor();
  return { ...opened, bridge };
}

// The machines' credential and port, and the addresses given (by default
// the five machines: three control-plane, two workers).
const fillMachines = (
  page,
  { controlPlane = machines.addresses.slice(0, 3), workers = machines.addresses.slice(3, 5) } = {},
) =>
  fillInfrastructure(page, {
    user: machines.user,
    keyPath: machines.private_key,
    port: machines.port,
    controlPlane,
    workers,
  });

// Next is refused with the text shown (probes of real machines take their
// time on a loaded computer).
async function nextRefusedWith(page, text, shot) {
  await clickNext(page);
  await page.getByText(text).waitFor({ timeout: 60_000 });
  assert.equal(await heading(page), "Infrastructure");
  await screenshot(page, shot);
}

const probes = (invoked) => invoked.filter((call) => call.cmd === "fetch_vm_cluster_resources");

describe("machine checks against real SSH servers", { skip }, () => {
  test("five answering machines pass, their host keys are recorded, and Next advances", async (t) => {
    const opened = await openInfrastructure(t, "small.yaml");
    if (!opened) return;
    const { page, invoked, bridge } = opened;
    await fillMachines(page);
    await screenshot(page, "infrastructure-filled");

    // One group first: its badge, and nothing said about the other group.
    await card(page, "Control Plane Virtual Machines").getByRole("button", { name: "Validate" }).click();
    await card(page, "Control Plane Virtual Machines").getByText("Connected: 3/3").waitFor({ timeout: 60_000 });
    assert.equal(
      await card(page, "Worker Virtual Machines")
        .getByText(/Connected:/)
        .count(),
      0,
    );
    await screenshot(page, "infrastructure-control-plane-validated");

    await clickNext(page);
    await page.getByRole("heading", { level: 1, name: "Configuration" }).waitFor({ timeout: 60_000 });
    const sent = probes(invoked).at(-1).args.params;
    assert.equal(sent.ssh_port, String(machines.port));
    assert.equal(sent.ssh_private_key_password, null);

    const knownHosts = await readFile(path.join(bridge.stateDir, "known_hosts"), "utf8");
    for (const address of machines.addresses) {
      assert.ok(knownHosts.includes(`[${address}]:${machines.port} `), `no host key recorded for ${address}`);
    }
    await page.close();
  });

  test("a machine that does not answer blocks Next, and the others still pass", async (t) => {
    const opened = await openInfrastructure(t, "small.yaml");
    if (!opened) return;
    const { page } = opened;
    await fillMachines(page, { workers: [machines.addresses[3], machines.closed_address] });
    await nextRefusedWith(page, "All VMs must pass the connectivity check", "infrastructure-closed-port");
    const workers = card(page, "Worker Virtual Machines");
    assert.equal(await workers.getByText("Can't connect to VM").count(), 1);
    assert.equal(await workers.getByText("Connected: 1/2").count(), 1);
    assert.equal(await card(page, "Control Plane Virtual Machines").getByText("Connected: 3/3").count(), 1);
    await page.close();
  });

  test("a probe the back end refuses as a whole shows its text under both groups and the summary's message", async (t) => {
    const opened = await openInfrastructure(t, "small.yaml");
    if (!opened) return;
    const { page } = opened;
    // A host name is no socket address: the probe of a group refuses it.
    await fillMachines(page, { controlPlane: [...machines.addresses.slice(0, 2), "machine-three"] });
    await nextRefusedWith(
      page,
      "Could not reach the VMs — check the addresses and SSH credentials.",
      "infrastructure-probe-refused",
    );
    const refusal = `Invalid socket address: 'machine-three:${machines.port}'`;
    for (const title of ["Control Plane Virtual Machines", "Worker Virtual Machines"]) {
      assert.equal(await card(page, title).getByText(refusal).count(), 1, `no refusal under ${title}`);
    }
    await page.close();
  });

  test("machines that answer but offer less than the selection needs block Next", async (t) => {
    const opened = await openInfrastructure(t, "huge.yaml");
    if (!opened) return;
    const { page } = opened;
    await fillMachines(page);
    await nextRefusedWith(page, "Insufficient resources for the selected modules", "infrastructure-insufficient");
    assert.equal(await page.getByText("All VMs must pass the connectivity check").count(), 0);
    await page.close();
  });
});

describe("the port field", { skip }, () => {
  test("a port text that is no port shows its error at the field and sends nothing", async (t) => {
    const { page, invoked } = await openInfrastructure(t, "small.yaml", {
      answers: { validate_ssh_private_key_path: { value: null } },
    });
    await fillInfrastructure(page, {
      user: "ubuntu",
      keyPath: "/keys/id_ed25519",
      port: "70000",
      controlPlane: ["10.0.0.1", "10.0.0.2", "10.0.0.3"],
      workers: ["10.0.0.4", "10.0.0.5"],
    });
    await clickNext(page);
    await card(page, "SSH Credentials").getByText("Port must be between 1 and 65535").waitFor();
    assert.deepEqual(probes(invoked), []);
    assert.equal(await heading(page), "Infrastructure");
    await screenshot(page, "infrastructure-bad-port");
    await page.close();
  });
});
