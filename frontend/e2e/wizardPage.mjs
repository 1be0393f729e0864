// Driving the wizard's page in the browser tests: opening it with commands
// stood in, waiting for what the page does, and filling the Infrastructure
// and Configuration steps.
import { mkdtemp, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";

// Opens the wizard; `answers` maps a command to the answer the page gets in
// place of the back end's ({ value } resolves, { error } rejects). Records
// every command the page invokes, its arguments and the console.
export async function openWizard({ context, url, answers = {} }) {
  const page = await context.newPage();
  const invoked = [];
  const consoleLines = [];
  const problems = [];
  page.on("console", (message) => consoleLines.push({ type: message.type(), text: message.text() }));
  page.on("pageerror", (error) => problems.push(error.message));
  await page.route("**/__bridge/invoke", async (route) => {
    const { cmd, args } = route.request().postDataJSON();
    invoked.push({ cmd, args });
    const stand = answers[cmd];
    if (!stand) return route.continue();
    const body = "error" in stand ? { ok: false, value: stand.error } : { ok: true, value: stand.value };
    return route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(body) });
  });
  await page.goto(url.toString());
  await page.getByRole("navigation").waitFor();
  return { page, invoked, consoleLines, problems, commands: () => invoked.map((call) => call.cmd) };
}

// Polls until the check holds, for what the page does after a click.
export async function eventually(check, what, timeoutMs = 15_000) {
  const deadline = Date.now() + timeoutMs;
  while (!check()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

export const heading = (page) => page.getByRole("heading", { level: 1 }).innerText();

export async function waitForStartup(page) {
  await page.getByText("I accept the").waitFor();
}

export async function clickNext(page) {
  await page.getByRole("button", { name: "Next", exact: true }).click();
}

// The card of a machine group ("Control Plane Virtual Machines", "Worker
// Virtual Machines") or of the SSH credential ("SSH Credentials").
export const card = (page, title) => page.getByRole("region", { name: title });

// Fills the Infrastructure step: the SSH fields given, then the addresses
// of the rows in order (the worker group gets rows added as needed).
export async function fillInfrastructure(page, { user, keyPath, password, port, controlPlane = [], workers = [] }) {
  const fields = [
    ["SSH user", user],
    ["Private key path", keyPath],
    ["Private key password", password],
    ["SSH port", port],
  ];
  for (const [label, value] of fields) {
    if (value !== undefined) await page.getByLabel(label, { exact: true }).fill(String(value));
  }
  const groups = [
    ["Control Plane Virtual Machines", controlPlane],
    ["Worker Virtual Machines", workers],
  ];
  for (const [title, addresses] of groups) {
    const group = card(page, title);
    for (const [index, address] of addresses.entries()) {
      const row = group.getByLabel(`Address ${index + 1}`, { exact: true });
      if ((await row.count()) === 0) await group.getByRole("button", { name: "Add VM" }).click();
      await row.fill(address);
    }
  }
}

// What the machine probe answers when every machine of `addresses` is
// reached on `port` with plenty of room: a stand-in for
// fetch_vm_cluster_resources.
export function reachableMachines(addresses, port = 22) {
  const resources = { cpu: 8, memory_mb: 32768, storage_mb: 512000 };
  return {
    value: Object.fromEntries(addresses.map((address) => [`${address}:${port}`, { status: "success", resources }])),
  };
}

// Addresses and stand-in answers for tests that only need to pass the
// Infrastructure step.
export const standInMachines = {
  controlPlane: ["10.0.0.1", "10.0.0.2", "10.0.0.3"],
  workers: ["10.0.0.4", "10.0.0.5"],
};

export const standInInfrastructureAnswers = {
  validate_ssh_private_key_path: { value: null },
  fetch_vm_cluster_resources: reachableMachines([...standInMachines.controlPlane, ...standInMachines.workers]),
};

// The three checks of the Configuration step, passing.
export const configurationChecksPass = {
  validate_deployment_domain: { value: null },
  validate_smtp_client_values: { value: null },
  validate_cert_manager_data: { value: null },
};

// The input, select or text area labelled exactly so; a card titled the
// same is not one.
export const formField = (page, label) =>
  page.getByLabel(label, { exact: true }).and(page.locator("input, select, textarea"));

// Fills every field of the Configuration step (a DNS provider, Cloudflare)
// so that its local rules pass.
export async function fillConfiguration(page, { domain = "platform.example.test" } = {}) {
  const fields = [
    ["Deployment domain", domain],
    ["Email for certificate notices", "certs@example.test"],
    ["API token", "cf-token"],
    ["SMTP host", "smtp.example.test"],
    ["From email address", "noreply@example.test"],
    ["First name", "Ada"],
    ["Last name", "Admin"],
    ["Email", "ada@example.test"],
    ["Username", "admin"],
  ];
  for (const [label, value] of fields) await formField(page, label).fill(value);
}

// The parts of a stored configuration that the Configuration step needs to
// let Next pass (JSON form, as get_config answers).
export const storedConfigurationSections = {
  cert_manager: {
    type: "dns01",
    secret_name: "cluster-issuer-dns01",
    provider: "cloudflare",
    email: "certs@example.test",
    credentials: { "api-token": "stored-token" },
    resolver: {},
  },
  platform_core: {
    smtpClient: {
      existingSecret: "",
      host: "smtp.example.test",
      port: 587,
      from: "noreply@example.test",
      username: "",
      password: "",
      useSsl: false,
    },
    admin_user: { username: "admin", first_name: "Ada", last_name: "Admin", email: "ada@example.test" },
  },
};

// The same in YAML, for a config.yaml in a state folder.
export const storedConfigurationSectionsYaml =
  "cert_manager:\n  type: dns01\n  provider: cloudflare\n  email: certs@example.test\n" +
  "  credentials:\n    api-token: stored-token\n" +
  "platform_core:\n  smtpClient:\n    host: smtp.example.test\n    port: 587\n    from: noreply@example.test\n" +
  "  admin_user:\n    username: admin\n    first_name: Ada\n    last_name: Admin\n    email: ada@example.test\n";

// The ids of the catalog's system modules, as the back end behind `page`
// lists them: a stored selection must hold them for the Apps step to let
// the wizard on.
export async function systemModuleIds(page) {
  const catalog = await page.evaluate(() => window.__INSTALLER_TEST_BRIDGE__.invoke("get_available_modules"));
  return catalog.filter((module) => module.system).map((module) => module.id);
}

// A fresh state folder in which an earlier run failed and left
// `configYaml` as its configuration; the caller removes it.
export async function earlierRunFolder(configYaml) {
  const folder = await mkdtemp(path.join(tmpdir(), "e2e-earlier-run-"));
  await writeFile(path.join(folder, "meta.yaml"), "status: failed\nmodified_at: 2025-01-02T03:04:05Z\n");
  await writeFile(path.join(folder, "config.yaml"), configYaml);
  return folder;
}
