// The wizard's shell in chromium against the real back end through the test
// bridge: start-up, the language, the update notice and the navigation.
// Screenshots go to test-results/screenshots/.
//
// Tests that stand in for an application command answer it in the page's
// own request, and name the command they stand in for.
import assert from "node:assert/strict";
import { existsSync, readFileSync, statSync } from "node:fs";
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { parse as parseYaml } from "yaml";

import { launchBrowser, screenshot, skipBrowserTests, startBridge } from "./harness.mjs";
import {
  clickNext,
  configurationChecksPass,
  eventually,
  fillConfiguration,
  fillInfrastructure,
  heading,
  openWizard as openWizardPage,
  reachableMachines,
  standInInfrastructureAnswers,
  standInMachines,
  storedConfigurationSections,
  storedConfigurationSectionsYaml,
  waitForStartup,
} from "./wizardPage.mjs";

const skip = skipBrowserTests();

let stateDir;
let bridge;
let browser;

before(async () => {
  if (skip) return;
  stateDir = await mkdtemp(path.join(tmpdir(), "wizard-state-"));
  bridge = await startBridge({ INSTALLER_STATE_DIR: stateDir });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await bridge?.stop();
  if (stateDir) await rm(stateDir, { recursive: true, force: true });
});

const openWizard = (options = {}) => openWizardPage({ context: browser.context, url: bridge.url, ...options });

const firstRunAnswers = {
  first_time_installation: { value: true },
  get_available_modules: {
    value: [
      {
        id: "11111111-1111-4111-8111-111111111111",
        namespace: "core",
        name: "Platform core",
        description: "",
        version: "1.0.0",
        system: true,
        resources: { cpu: 2, memory_mb: 4096, storage_mb: 10240 },
      },
    ],
  },
  get_installed_modules: { value: [] },
};

describe("start-up", { skip }, () => {
  test("opens on Welcome after the start-up load without page errors", async () => {
    const { page, commands, consoleLines, problems } = await openWizard();
    await waitForStartup(page);
    assert.equal(await heading(page), "Welcome to the Vantorel Installer");
    assert.equal(await page.title(), "Vantorel Installer");
    for (const command of ["check_updates", "first_time_installation", "get_available_modules"]) {
      assert.ok(commands().includes(command), `${command} was not invoked`);
    }
    assert.ok(
      !consoleLines.some((line) => line.text.startsWith("Failed to load startup data:")),
      "the start-up load failed",
    );
    assert.deepEqual(problems, []);
    await screenshot(page, "welcome");
    await page.close();
  });

  test("fills the wizard from the stored configuration after an earlier run (get_config stood in)", async () => {
    const stored = {
      settings: {
        name: "",
        env: "",
        custom_values: null,
        harbor: null,
        ssh: { user: "stored-user", public_key: { path: "" }, private_key: { path: "/keys/id" } },
        kube_config: null,
        global: { hostname: "stored.example.test" },
      },
      install_steps: ["vm", "k8s", "kubeconfig", "bundle"],
      infrastructure: {
        type: "k8s_installation",
        kuberenetes_cluster: {
          control_plane_nodes: [{ hostname: "10.1.0.1", ssh_port: 2201, ssh_user: null, authentication: null }],
          worker_nodes: [],
        },
      },
      products: { bundles_to_install: ["11111111-1111-4111-8111-111111111111"], values: null },
      ...storedConfigurationSections,
    };
    const { page, invoked, commands } = await openWizard({
      answers: {
        ...firstRunAnswers,
        ...configurationChecksPass,
        ...standInInfrastructureAnswers,
        fetch_vm_cluster_resources: reachableMachines(
          ["10.1.0.1", "10.1.0.2", "10.1.0.3", "10.1.0.4", "10.1.0.5"],
          2201,
        ),
        first_time_installation: { value: false },
        get_config: { value: stored },
        download_config: { value: null },
      },
    });
    await waitForStartup(page);
    assert.equal(commands().filter((command) => command === "get_config").length, 1);
    await page.getByRole("checkbox", { name: /I accept the/ }).check();
    for (const step of ["Apps", "Infrastructure"]) {
      await clickNext(page);
      await page.getByRole("heading", { level: 1, name: step }).waitFor();
    }
    // The stored machine stays; the step needs two more and the workers.
    assert.equal(await page.getByLabel("Address 1", { exact: true }).first().inputValue(), "10.1.0.1");
    await fillInfrastructure(page, {
      controlPlane: ["10.1.0.1", "10.1.0.2", "10.1.0.3"],
      workers: ["10.1.0.4", "10.1.0.5"],
    });
    for (const step of ["Configuration", "Review"]) {
      await clickNext(page);
      await page.getByRole("heading", { level: 1, name: step }).waitFor();
    }
    await page.getByRole("button", { name: "Download Config" }).click();
    await eventually(() => invoked.some((call) => call.cmd === "download_config"), "download_config");
    const exported = invoked.find((call) => call.cmd === "download_config");
    assert.deepEqual(exported.args.config.settings, {
      name: "",
      env: "",
      global: { hostname: "stored.example.test" },
      ssh: { user: "stored-user", public_key: { path: "" }, private_key: { path: "/keys/id" } },
    });
    const node = (hostname) => ({ hostname, ssh_port: 2201, ssh_user: "stored-user" });
    assert.deepEqual(exported.args.config.infrastructure.kuberenetes_cluster.control_plane_nodes, [
      node("10.1.0.1"),
      node("10.1.0.2"),
      node("10.1.0.3"),
    ]);
    assert.deepEqual(exported.args.config.infrastructure.kuberenetes_cluster.worker_nodes, [
      node("10.1.0.4"),
      node("10.1.0.5"),
    ]);
    await screenshot(page, "review");
    await page.close();
  });

  test("asks for the stored configuration only after an earlier run", async () => {
    const earlier = await mkdtemp(path.join(tmpdir(), "wizard-earlier-run-"));
    await writeFile(path.join(earlier, "meta.yaml"), "status: failed\nmodified_at: 2025-01-02T03:04:05Z\n");
    let second = null;
    try {
      const fresh = await openWizard();
      await waitForStartup(fresh.page);
      assert.ok(!fresh.commands().includes("get_config"), "get_config asked on a first installation");
      // What the wizard sent on that run: it always selects the system modules.
      const systemModules = await fresh.page.evaluate(() =>
        window.__INSTALLER_TEST_BRIDGE__
          .invoke("get_available_modules")
          .then((modules) => modules.filter((module) => module.system).map((module) => module.id)),
      );
      await fresh.page.close();
      await writeFile(
        path.join(earlier, "config.yaml"),
        "settings:\n  name: ''\n  env: ''\n  global:\n    hostname: stored.example.test\n" +
          "  ssh:\n    user: stored-user\n    public_key:\n      path: ''\n    private_key:\n      path: /keys/id\n" +
          `products:\n  bundles_to_install: ${JSON.stringify(systemModules)}\n` +
          storedConfigurationSectionsYaml,
      );
      // The installer reads its state folder when it starts.
      second = await startBridge({ INSTALLER_STATE_DIR: earlier });

      const { page, invoked, commands } = await openWizard({
        url: second.url,
        answers: { ...standInInfrastructureAnswers, ...configurationChecksPass, download_config: { value: null } },
      });
      await waitForStartup(page);
      assert.ok(commands().includes("get_config"));
      await page.getByRole("checkbox", { name: /I accept the/ }).check();
      await clickNext(page);
      assert.ok((await page.locator(".module-card").count()) > 0, "the Apps step lists no module");
      await screenshot(page, "apps-from-catalog");
      await clickNext(page);
      await page.getByRole("heading", { level: 1, name: "Infrastructure" }).waitFor();
      await fillInfrastructure(page, standInMachines);
      for (const step of ["Configuration", "Review"]) {
        await clickNext(page);
        await page.getByRole("heading", { level: 1, name: step }).waitFor();
      }
      await page.getByRole("button", { name: "Download Config" }).click();
      await eventually(() => invoked.some((call) => call.cmd === "download_config"), "download_config");
      const exported = invoked.find((call) => call.cmd === "download_config");
      assert.equal(exported?.args.config.settings.global.hostname, "stored.example.test");
      await page.close();
    } finally {
      await second?.stop();
      await rm(earlier, { recursive: true, force: true });
    }
  });
});

describe("language", { skip }, () => {
  test("starts in the browser's language when the system lists none, switches and remembers the pick", async () => {
    const german = await launchBrowser({ locale: "de-AT" });
    try {
      const { page, problems } = await openWizard({
        context: german.context,
        answers: { get_system_locales: { value: [] } },
      });
      await page.getByRole("button", { name: "Weiter" }).waitFor();
      assert.equal(await page.evaluate(() => document.documentElement.lang), "de");
      const select = page.getByRole("combobox", { name: "Sprache" });
      assert.equal(await select.locator("option").count(), 55);
      await screenshot(page, "welcome-de");

      await select.selectOption("ar");
      await page.waitForFunction(() => document.documentElement.dir === "rtl");
      // The pick is stored once its texts have loaded, which may be after the direction changed.
      await page.waitForFunction(() => localStorage.getItem("installer.locale") === "ar");
      await screenshot(page, "welcome-ar-rtl");

      await page.reload();
      await page.getByRole("navigation").waitFor();
      await page.waitForFunction(() => document.documentElement.lang === "ar");

      await page.getByRole("combobox").selectOption("de");
      await page.getByRole("button", { name: "Weiter" }).waitFor();
      assert.equal(await page.evaluate(() => document.documentElement.dir), "ltr");
      // German is what the browser asks for anyway: nothing is stored.
      assert.equal(await page.evaluate(() => localStorage.getItem("installer.locale")), null);
      assert.deepEqual(problems, []);
      await page.close();
    } finally {
      await german.close();
    }
  });

  test("takes the system's languages over the browser's", async () => {
    const localised = await startBridge({ LANGUAGE: "zh_TW.UTF-8:de_CH" });
    try {
      const { page } = await openWizard({ url: localised.url });
      await page.waitForFunction(() => document.documentElement.lang === "zh-Hant");
      await page.close();
    } finally {
      await localised.stop();
    }
  });
});

describe("update notice", { skip }, () => {
  test("offers the newer version and opens its download with the system's opener (check_updates stood in)", async () => {
    const { page } = await openWizard({
      answers: {
        check_updates: {
          value: { version: "6.46.0", download_url: "https://updates.example.test/latest/vantorel-installer.exe" },
        },
      },
    });
    const notice = page.getByText("New installer version 6.46.0 available");
    await notice.waitFor();
    await screenshot(page, "update-notice");
    await page.getByRole("button", { name: "Download" }).click();
    await notice.waitFor({ state: "detached" });
    const opened = await page.evaluate(() => window.__INSTALLER_TEST_BRIDGE__.invoke("test_opened_urls"));
    assert.ok(opened.includes("https://updates.example.test/latest/vantorel-installer.exe"));
    await page.close();
  });

  test("shows nothing when the check is turned off on the command line", async () => {
    const ignoring = await startBridge({ INSTALLER_STATE_DIR: stateDir }, ["--ignore-update"]);
    try {
      const { page, consoleLines } = await openWizard({ url: ignoring.url });
      await eventually(
        () =>
          consoleLines.some((line) => line.text === "No new installer version available (or the check was skipped)."),
        "the console line of a skipped check",
      );
      assert.equal(await page.locator(".notification").count(), 0);
      await page.close();
    } finally {
      await ignoring.stop();
    }
  });
});

describe("navigation", { skip }, () => {
  test("moves by the rules of each step, the step bar and the footer", async () => {
    const { page, invoked } = await openWizard({
      answers: {
        ...firstRunAnswers,
        ...standInInfrastructureAnswers,
        ...configurationChecksPass,
        download_config: { error: "Failed to write config file: denied" },
        // The Install step starts an installation: none against these
        // made-up machines.
        install: { value: null },
      },
    });
    await waitForStartup(page);
    const steps = page.getByRole("navigation", { name: "Installation steps" }).getByRole("button");

    await clickNext(page);
    await page.getByText("You need to accept Terms & Conditions").waitFor();
    assert.equal(await heading(page), "Welcome to the Vantorel Installer");
    await screenshot(page, "welcome-terms-error");
    await page.getByRole("checkbox", { name: /I accept the/ }).check();
    assert.equal(await page.getByText("You need to accept Terms & Conditions").count(), 0);

    await clickNext(page);
    await page.getByRole("heading", { level: 1, name: "Apps" }).waitFor();
    assert.equal(await page.getByRole("combobox").count(), 0, "the language selector shows beyond Welcome");
    await screenshot(page, "apps");
    await clickNext(page);
    await page.getByRole("heading", { level: 1, name: "Infrastructure" }).waitFor();
    const selectable = async () => Promise.all((await steps.all()).map((button) => button.isEnabled()));
    assert.deepEqual(await selectable(), [true, true, false, false, false, false]);

    await steps.nth(0).click();
    assert.equal(await heading(page), "Welcome to the Vantorel Installer");
    assert.ok(await page.getByRole("checkbox", { name: /I accept the/ }).isChecked(), "going back lost the answer");
    // Infrastructure was never left forward: only Apps is offered ahead.
    assert.deepEqual(await selectable(), [false, true, false, false, false, false]);
    await steps.nth(1).click();
    await clickNext(page);
    await page.getByRole("heading", { level: 1, name: "Infrastructure" }).waitFor();
    await fillInfrastructure(page, { user: "ubuntu", keyPath: "/keys/id_ed25519", ...standInMachines });

    await clickNext(page);
    await page.getByRole("heading", { level: 1, name: "Configuration" }).waitFor();
    await fillConfiguration(page);
    await clickNext(page);
    await page.getByRole("heading", { level: 1, name: "Review" }).waitFor();
    await page.getByRole("button", { name: "Download Config" }).waitFor();
    await page.getByRole("button", { name: "Download Config" }).click();
    await eventually(() => invoked.some((call) => call.cmd === "download_config"), "download_config");
    await page.getByRole("button", { name: "Install", exact: true }).click();
    await page.getByRole("heading", { level: 1, name: "Install" }).waitFor();
    assert.equal(await page.locator("footer").count(), 0);
    await screenshot(page, "install");
    await page.close();
  });

  test("imports a YAML file dropped on the Apps step and refuses other files", async () => {
    const { page } = await openWizard({ answers: firstRunAnswers });
    await waitForStartup(page);
    await page.getByRole("checkbox", { name: /I accept the/ }).check();
    await clickNext(page);
    await page.getByRole("heading", { level: 1, name: "Apps" }).waitFor();

    // Files as [name, text], dragged together.
    const drag = (files, events) =>
      page.evaluate(
        ({ files, events }) => {
          const transfer = new DataTransfer();
          for (const [name, text] of files) transfer.items.add(new File([text], name));
          const target = document.querySelector("main");
          for (const type of events)
            target.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: transfer }));
        },
        { files, events },
      );
    const configuration = "settings: {name: '', env: ''}\n";
    const said = (notice) =>
      notice.evaluate((element) => Array.from(element.querySelectorAll("p"), (p) => p.textContent));
    await drag([["notes.txt", "x"]], ["dragenter", "dragover"]);
    await page.getByText("Drop YAML config to import").waitFor();
    await screenshot(page, "apps-drop-overlay");
    await drag([["notes.txt", "x"]], ["drop"]);
    const refusal = page.getByRole("alert").filter({ hasText: "Only YAML files (.yaml, .yml) are accepted" });
    await refusal.waitFor();
    assert.deepEqual(await said(refusal), ["Only YAML files (.yaml, .yml) are accepted", "notes.txt"]);
    await screenshot(page, "apps-drop-refused");
    await drag([["config.YAML", configuration]], ["dragenter", "dragover", "drop"]);
    const success = page.getByRole("status").filter({ hasText: "Config imported successfully" });
    await success.waitFor();
    assert.deepEqual(await said(success), ["config.YAML", "Config imported successfully"]);
    await refusal.waitFor({ state: "detached" });
    await screenshot(page, "apps-imported");
    await success.waitFor({ state: "detached" });

    // A text file and a configuration at once: the refusal of the one stays
    // beside, and after, the import of the other.
    await drag(
      [
        ["eins.txt", "x"],
        ["zwei.yaml", configuration],
      ],
      ["dragenter", "dragover", "drop"],
    );
    await success.waitFor();
    assert.deepEqual(await said(success), ["zwei.yaml", "Config imported successfully"]);
    assert.deepEqual(await said(refusal), ["Only YAML files (.yaml, .yml) are accepted", "eins.txt"]);
    await screenshot(page, "apps-drop-two-files");
    await success.waitFor({ state: "detached" });
    assert.deepEqual(await said(refusal), ["Only YAML files (.yaml, .yml) are accepted", "eins.txt"]);

    // A folder's 300 files with its configuration among them: the reason in
    // view at once, over four names and how many more.
    const folder = Array.from({ length: 300 }, (_, index) => [`datei-${String(index + 1).padStart(3, "0")}.txt`, "x"]);
    folder.splice(150, 0, ["zwei.yaml", configuration]);
    await drag(folder, ["dragenter", "dragover", "drop"]);
    await success.waitFor();
    const names = "datei-001.txt, datei-002.txt, datei-003.txt, datei-004.txt, and 296 more";
    assert.deepEqual(await said(refusal), ["Only YAML files (.yaml, .yml) are accepted", names]);
    const strip = await page.locator(".notifications").boundingBox();
    const reason = await refusal.locator(".notification__message").boundingBox();
    assert.ok(reason.y + reason.height <= strip.y + strip.height, "the reason lies below its notices' strip");
    await screenshot(page, "apps-drop-300-files");
    await page.close();
  });
});

// A catalog with what the Apps step shows: a system module, a dependency and
// a module with a child.
const CORE = "11111111-1111-4111-8111-111111111111";
const MONITORING = "22222222-2222-4222-8222-222222222222";
const STORAGE = "33333333-3333-4333-8333-333333333333";
const BACKUP = "44444444-4444-4444-8444-444444444444";
const BACKUP_S3 = "55555555-5555-4555-8555-555555555555";
const catalogAnswers = {
  ...firstRunAnswers,
  get_available_modules: {
    value: [
      firstRunAnswers.get_available_modules.value[0],
      {
        id: MONITORING,
        namespace: "monitoring",
        name: "Monitoring",
        description: "Metrics, dashboards and alerts for the platform.",
        version: "2.3.0",
        system: false,
        dependencies: [STORAGE],
        resources: { cpu: 1.5, memory_mb: 3072, storage_mb: 20480 },
      },
      {
        id: STORAGE,
        namespace: "storage",
        name: "Object storage",
        description: "S3-compatible storage for the other apps.",
        version: "1.4.2",
        system: false,
        resources: { cpu: 0.5, memory_mb: 1024, storage_mb: 51200 },
      },
      {
        id: BACKUP,
        namespace: "backup",
        name: "Backup",
        description: "Scheduled backups of volumes and databases.",
        version: "0.9.1",
        system: false,
        resources: { cpu: 0.5, memory_mb: 512, storage_mb: 1000 },
        children: [
          {
            id: BACKUP_S3,
            namespace: "backup",
            name: "Offsite copies",
            description: "Copies every backup to a second site.",
            version: "0.9.1",
            system: false,
            resources: { cpu: 0.25, memory_mb: 256, storage_mb: 0 },
          },
        ],
      },
    ],
  },
};

const importedConfig = [
  "settings:",
  "  name: ''",
  "  env: ''",
  "  global: {hostname: ' imported.example.test '}",
  "  ssh: {user: ops, public_key: {path: ''}, private_key: {path: /keys/id}}",
  "infrastructure:",
  "  type: k8s_installation",
  "  kuberenetes_cluster:",
  "    control_plane_nodes: [{hostname: 10.2.0.1}]",
  "    worker_nodes: [{hostname: 10.2.0.2}, {hostname: 10.2.0.3}]",
  "products:",
  `  bundles_to_install: [${CORE}, ${MONITORING}, ${STORAGE}]`,
  "cert_manager: {type: http01, email: certs@imported.example.test}",
  "platform_core:",
  "  smtpClient: {host: mail.imported.example.test, port: 587, from: noreply@imported.example.test, username: '', password: '', useSsl: false}",
  "  admin_user: {username: admin, first_name: Ada, last_name: Admin, email: ada@imported.example.test}",
  "",
].join("\n");

// The names of the ticked module check boxes, in page order.
const tickedModules = (page) =>
  page
    .locator(".module-choice input:checked")
    .evaluateAll((inputs) =>
      inputs.map((input) => input.closest(".module-choice").querySelector(".module-choice__name").textContent),
    );

async function openApps(answers = catalogAnswers) {
  const opened = await openWizard({ answers });
  await waitForStartup(opened.page);
  await opened.page.getByRole("checkbox", { name: /I accept the/ }).check();
  await clickNext(opened.page);
  await opened.page.getByRole("heading", { level: 1, name: "Select Apps" }).waitFor();
  return opened;
}

describe("Welcome, Apps and Review", { skip }, () => {
  test("shows the telemetry notice from Learn more, which leaves the opt-in as it was", async () => {
    const { page, problems } = await openWizard({ answers: firstRunAnswers });
    await waitForStartup(page);
    const telemetry = page.getByRole("checkbox", { name: /Help improve Vantorel Platform/ });
    assert.equal(await telemetry.isChecked(), false);
    await screenshot(page, "welcome-full");

    // Named by its own words alone, not by the opt-in's sentence around it.
    await page.getByRole("button", { name: "Learn more", exact: true }).click();
    const notice = page.getByRole("dialog", { name: "Telemetry privacy notice" });
    await notice.waitFor();
    assert.equal(await notice.getByRole("listitem").count(), 6);
    await notice.getByText("The telemetry includes:").waitFor();
    await screenshot(page, "welcome-telemetry-notice");
    await notice.getByRole("button", { name: "Close" }).click();
    await notice.waitFor({ state: "detached" });
    assert.equal(await telemetry.isChecked(), false);

    // The page's own links leave for the system's browser, never in place.
    for (const name of ["Installation guide", "Terms & Conditions", "Privacy Notice"]) {
      assert.equal(await page.getByRole("link", { name }).getAttribute("target"), "_blank");
    }
    const pages = browser.context.pages().length;
    await page.getByRole("link", { name: "Terms & Conditions" }).click();
    // The window's opener is handed the address (the bridge's records it).
    await page.waitForFunction(async () =>
      (await window.__INSTALLER_TEST_BRIDGE__.invoke("test_opened_urls")).includes(
        "https://www.vantorel.com/terms-of-use",
      ),
    );
    assert.equal(browser.context.pages().length, pages);
    assert.equal(await page.getByRole("checkbox", { name: /I accept the/ }).isChecked(), false);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test("selects modules with their dependencies and children, and imports a file picked through Import Config", async () => {
    const { page, problems } = await openApps();
    assert.deepEqual(await tickedModules(page), ["Platform core"]);
    await page.getByRole("checkbox", { name: "Monitoring" }).check();
    assert.deepEqual(await tickedModules(page), ["Platform core", "Monitoring", "Object storage"]);
    assert.ok(await page.getByRole("checkbox", { name: "Object storage" }).isDisabled(), "a dependency can be cleared");
    await page.getByText("Required for Monitoring").waitFor();
    await page.getByText("Scheduled backups of volumes and databases.").click();
    assert.deepEqual(await tickedModules(page), [
      "Platform core",
      "Monitoring",
      "Object storage",
      "Backup",
      "Offsite copies",
    ]);
    await page.getByText("4 apps selected").waitFor();
    await screenshot(page, "apps-selected");

    const picker = page.getByTestId("import-config");
    assert.equal(await picker.getAttribute("accept"), ".yaml,.yml");
    // The reader's worker (under the page's policy) refuses a file past its
    // bounds with the reason, and changes nothing.
    await picker.setInputFiles({
      name: "deep.yml",
      mimeType: "application/yaml",
      buffer: Buffer.from("[".repeat(500_000)),
    });
    await page.getByText("Lists and mappings are nested more than 128 levels deep (line 1, column 129)").waitFor();
    assert.deepEqual(await tickedModules(page), [
      "Platform core",
      "Monitoring",
      "Object storage",
      "Backup",
      "Offsite copies",
    ]);
    await picker.setInputFiles({
      name: "picked.yml",
      mimeType: "application/yaml",
      buffer: Buffer.from(importedConfig),
    });
    await page.getByText("Config imported successfully").waitFor();
    assert.deepEqual(await tickedModules(page), ["Platform core", "Monitoring", "Object storage"]);
    await page.getByText("3 apps selected").waitFor();
    assert.deepEqual(problems, []);
    await page.close();
  });

  test("fills the wizard from a dropped file, and Review shows it and exports it (download_config stood in)", async () => {
    const machines = { controlPlane: ["10.2.0.1", "10.2.0.4", "10.2.0.5"], workers: ["10.2.0.2", "10.2.0.3"] };
    const { page, invoked, problems } = await openApps({
      ...catalogAnswers,
      validate_ssh_private_key_path: { value: null },
      fetch_vm_cluster_resources: reachableMachines([...machines.controlPlane, ...machines.workers]),
      ...configurationChecksPass,
      download_config: { value: null },
    });
    await page.evaluate((text) => {
      const transfer = new DataTransfer();
      transfer.items.add(new File([text], "dropped.yaml"));
      for (const type of ["dragenter", "dragover", "drop"]) {
        document
          .querySelector("main")
          .dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: transfer }));
      }
    }, importedConfig);
    await page.getByText("Config imported successfully").waitFor();
    assert.deepEqual(await tickedModules(page), ["Platform core", "Monitoring", "Object storage"]);

    await clickNext(page);
    await page.getByRole("heading", { level: 1, name: "Infrastructure" }).waitFor();
    // The imported machines stay; the step wants two more control-plane nodes.
    assert.equal(await page.getByLabel("Address 1", { exact: true }).first().inputValue(), "10.2.0.1");
    await fillInfrastructure(page, machines);
    for (const step of ["Configuration", "Review & Install"]) {
      await clickNext(page);
      await page.getByRole("heading", { level: 1, name: step }).waitFor();
    }
    const apps = page.getByRole("region", { name: "Selected Apps" });
    await apps.getByText("3 apps").waitFor();
    const rows = await apps
      .getByRole("row")
      .evaluateAll((found) =>
        found.map((row) => Array.from(row.querySelectorAll("th, td"), (cell) => cell.textContent)),
      );
    assert.deepEqual(rows, [
      ["Module", "Version", "Req. CPU", "Req. RAM", "Req. Storage"],
      ["Platform core", "1.0.0", "2 cores", "4 GB", "10 GB"],
      ["Monitoring", "2.3.0", "2 cores", "3 GB", "20 GB"],
      ["Object storage", "1.4.2", "1 core", "1 GB", "50 GB"],
      ["Total Required", "", "4 cores", "8 GB", "80 GB"],
    ]);
    const configuration = await page
      .getByRole("region", { name: "Configuration" })
      .locator(".status-row")
      .evaluateAll((found) => found.map((row) => [row.dataset.status, row.innerText.replace(/\s+/g, " ").trim()]));
    assert.deepEqual(configuration, [
      ["connected", "3 Control Plane nodes connected"],
      ["connected", "2 Worker nodes connected"],
      ["connected", "Domain imported.example.test"],
      ["connected", "SSL Certificate Public domain check"],
      ["connected", "SMTP host mail.imported.example.test:587"],
    ]);
    await screenshot(page, "review-imported");

    await page.getByRole("button", { name: "Download Config" }).click();
    await eventually(() => invoked.some((call) => call.cmd === "download_config"), "download_config");
    const { config } = invoked.find((call) => call.cmd === "download_config").args;
    assert.deepEqual(config.products.bundles_to_install, [CORE, MONITORING, STORAGE]);
    assert.equal(config.settings.global.hostname, "imported.example.test");
    assert.equal(config.autoFilledWithMockData, false);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test("writes the exported configuration to the file picked in the save dialog", async () => {
    const folder = await mkdtemp(path.join(tmpdir(), "wizard-export-"));
    const target = path.join(folder, "exported.yaml");
    const saving = await startBridge({ INSTALLER_TEST_SAVE_PATH: target });
    try {
      const { page, consoleLines, invoked } = await openWizard({
        url: saving.url,
        answers: { ...catalogAnswers, ...standInInfrastructureAnswers, ...configurationChecksPass },
      });
      await waitForStartup(page);
      await page.getByRole("checkbox", { name: /I accept the/ }).check();
      await clickNext(page);
      await page.getByRole("checkbox", { name: "Backup" }).check();
      await clickNext(page);
      await page.getByRole("heading", { level: 1, name: "Infrastructure" }).waitFor();
      await fillInfrastructure(page, { user: "ubuntu", keyPath: "/keys/id_ed25519", ...standInMachines });
      await clickNext(page);
      await page.getByRole("heading", { level: 1, name: "Configuration" }).waitFor();
      await fillConfiguration(page);
      await clickNext(page);
      await page.getByRole("heading", { level: 1, name: "Review & Install" }).waitFor();
      await page.getByRole("button", { name: "Download Config" }).click();
      let written = "";
      await eventually(() => {
        written = existsSync(target) ? readFileSync(target, "utf8") : "";
        return written.includes(BACKUP_S3);
      }, "the exported file");
      for (const id of [CORE, BACKUP, BACKUP_S3]) assert.ok(written.includes(id), `${id} is not in the exported file`);
      // The file reads back to what the page sent (the availability check
      // above called the command too, without arguments), only its owner can
      // read it, and its keys are in byte order whatever order the page used.
      const sent = invoked.find((call) => call.cmd === "download_config" && call.args?.config !== undefined);
      assert.ok(sent, "the page did not send the configuration");
      assert.deepEqual(parseYaml(written), sent.args.config);
      assert.equal(statSync(target).mode & 0o777, 0o600);
      const topKeys = written
        .split("\n")
        .filter((line) => /^[a-zA-Z_]+:/.test(line))
        .map((line) => line.split(":")[0]);
      assert.deepEqual(topKeys, [...topKeys].sort());
      assert.ok(!consoleLines.some((line) => line.type === "error"), "the export logged an error");
      await page.close();
    } finally {
      await saving.stop();
      await rm(folder, { recursive: true, force: true });
    }
  });
});

// Where a notice lies: above the wizard (or, for one that fades, in its
// place beside the step bar), over none of the page's controls.
async function controlsUnderNotices(page) {
  return page.evaluate(() => {
    const areas = [...document.querySelectorAll("[data-notifications] > *")].map((notice) =>
      notice.getBoundingClientRect(),
    );
    const controls = document.querySelectorAll("button, a[href], input, select, textarea, label");
    return [...controls]
      .filter((control) => !control.closest("[data-notifications]"))
      .filter((control) => {
        const box = control.getBoundingClientRect();
        if (box.width === 0 || box.height === 0) return false;
        return areas.some(
          (area) => box.left < area.right && area.left < box.right && box.top < area.bottom && area.top < box.bottom,
        );
      })
      .map((control) => control.outerHTML.slice(0, 80));
  });
}

// Where each of the page's controls outside the notices is.
async function controlBoxes(page) {
  return page.evaluate(() =>
    [...document.querySelectorAll("button, a[href], input, select, textarea")]
      .filter((control) => !control.closest("[data-notifications]"))
      .map((control) => {
        const { x, y, width, height } = control.getBoundingClientRect();
        const name = control.getAttribute("aria-label") ?? control.textContent.trim().slice(0, 40);
        return { control: `${control.tagName} ${name}`, x, y, width, height };
      }),
  );
}

// What has the focus: a notice's control by its name and its notice's
// message, or a control of the page by its text.
async function focused(page) {
  return page.evaluate(() => {
    const active = document.activeElement;
    if (!active || active === document.body) return "the document";
    const notice = active.closest(".notification");
    const name = active.getAttribute("aria-label") ?? active.textContent.trim();
    return notice ? `${name} of ${notice.querySelector(".notification__message").textContent}` : name;
  });
}

describe("notices", { skip }, () => {
  const texts = {
    en: {
      terms: "I accept the",
      apps: "Select Apps",
      welcome: "Welcome to the Vantorel Installer",
      importConfig: "Import Config",
      close: "Close",
      back: "Back",
      refused: "Lists and mappings are nested more than 128 levels deep (line 1, column 129)",
      loneSurrogate:
        "A text holds the lone surrogate \\uDC00, which is not a character and cannot be stored in a configuration (line 2, column 13)",
      imported: "Config imported successfully",
      openFailed: "The address could not be opened on this computer. Copy it into a web browser:",
      termsLink: "Terms & Conditions",
      termsUrl: "https://www.vantorel.com/terms-of-use",
      privacyLink: "Privacy Notice",
      copy: "Copy",
      copied: "Copied",
    },
    de: {
      terms: "Ich akzeptiere die",
      apps: "Apps auswählen",
      welcome: "Willkommen beim Vantorel Installer",
      importConfig: "Konfiguration importieren",
      close: "Schließen",
      back: "Zurück",
      refused: "Listen und Zuordnungen sind mehr als 128 Ebenen tief verschachtelt (Zeile 1, Spalte 129)",
      loneSurrogate:
        "Ein Text enthält das einzelne Surrogat \\uDC00, das kein Zeichen ist und nicht in einer Konfiguration gespeichert werden kann (Zeile 2, Spalte 13)",
      imported: "Konfiguration erfolgreich importiert",
      openFailed: "Die Adresse konnte auf diesem Computer nicht geöffnet werden. Kopieren Sie sie in einen Webbrowser:",
      termsLink: "Allgemeinen Geschäftsbedingungen",
      termsUrl: "https://www.vantorel.com/de/terms-of-use",
      privacyLink: "Datenschutzhinweis",
      copy: "Kopieren",
      copied: "Kopiert",
    },
  };

  const openOnWelcome = async (locale, answers = {}) => {
    const opened = await openWizard({
      answers: { ...firstRunAnswers, get_system_locales: { value: [locale] }, ...answers },
    });
    await opened.page.getByText(texts[locale].terms).waitFor();
    return opened;
  };
  const goToApps = async (page, text) => {
    await page.getByRole("checkbox").first().check();
    await page.locator(".wizard-footer .button--primary").click();
    await page.getByRole("heading", { level: 1, name: text.apps }).waitFor();
  };
  const cannotOpen = (url) => ({ "opener.open_url": { error: `Failed to open ${url}: Operation not supported` } });

  for (const [locale, text] of Object.entries(texts)) {
    test(`a refused import's notice stays beside Import Config until closed (${locale})`, async () => {
      const { page, problems } = await openOnWelcome(locale);
      await goToApps(page, text);
      await page.getByTestId("import-config").setInputFiles({
        name: "deep.yml",
        mimeType: "application/yaml",
        buffer: Buffer.from("[".repeat(500_000)),
      });
      const notice = page.getByRole("alert").filter({ hasText: text.refused });
      await notice.waitFor();
      assert.deepEqual(await controlsUnderNotices(page), []);
      // The action that raised it can be pressed where it is.
      const importConfig = page.getByRole("button", { name: text.importConfig });
      await importConfig.click({ trial: true });
      await screenshot(page, `apps-import-refused-${locale}`);
      await notice.getByRole("button", { name: text.close }).click();
      await notice.waitFor({ state: "detached" });
      assert.deepEqual(problems, []);
      await page.close();
    });

    test(`a text the back end could not take is refused at import with its place (${locale})`, async () => {
      const { page, problems } = await openOnWelcome(locale);
      await goToApps(page, text);
      await page.getByTestId("import-config").setInputFiles({
        name: "half.yml",
        mimeType: "application/yaml",
        buffer: Buffer.from('settings:\n  name: "ok \\uDC00"\n  env: ""\n'),
      });
      const refusal = page.getByRole("alert").filter({ hasText: text.loneSurrogate });
      await refusal.waitFor();
      // The file is named beside what the notice says, as its heading.
      assert.equal(await refusal.locator(".notification__about").textContent(), "half.yml");
      assert.equal(await refusal.locator(".notification__message").textContent(), text.loneSurrogate);
      await screenshot(page, `apps-import-lone-surrogate-${locale}`);
      // The next import that succeeds closes the refusal: the page does not
      // read as if that import had failed.
      await page.getByTestId("import-config").setInputFiles({
        name: "whole.yml",
        mimeType: "application/yaml",
        buffer: Buffer.from("settings: {name: '', env: ''}\n"),
      });
      await page.getByRole("status").filter({ hasText: text.imported }).waitFor();
      assert.equal(await page.getByRole("alert").count(), 0);
      assert.deepEqual(problems, []);
      await page.close();
    });

    test(`an address the system cannot open is offered to copy, and Copied takes no room from it (${locale})`, async () => {
      const { page, problems } = await openOnWelcome(locale, cannotOpen(text.termsUrl));
      await browser.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: bridge.url.origin });
      await page.getByRole("link", { name: text.termsLink }).click();
      const notice = page.getByRole("alert");
      await notice.waitFor();
      const field = notice.getByRole("textbox", { name: text.openFailed });
      assert.equal(await field.inputValue(), text.termsUrl);
      assert.deepEqual(await controlsUnderNotices(page), []);
      // The link did not tick the box it sits in.
      assert.equal(await page.getByRole("checkbox").first().isChecked(), false);
      await screenshot(page, `welcome-open-failed-${locale}`);
      const boxes = async () => [
        await field.boundingBox(),
        await notice.locator(".notification__copy-button").boundingBox(),
      ];
      const before = await boxes();
      await notice.getByRole("button", { name: text.copy }).click();
      await notice.getByRole("button", { name: text.copied }).waitFor();
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), text.termsUrl);
      assert.deepEqual(await boxes(), before);
      await screenshot(page, `welcome-open-failed-copied-${locale}`);
      await notice.getByRole("button", { name: text.close }).click();
      await notice.waitFor({ state: "detached" });
      assert.deepEqual(problems, []);
      await page.close();
    });

    test(`a notice that fades lies beside the step bar and moves no control (${locale})`, async () => {
      const { page, problems } = await openOnWelcome(locale);
      await goToApps(page, text);
      const importConfig = page.getByRole("button", { name: text.importConfig });
      const before = await importConfig.boundingBox();
      await page.getByTestId("import-config").setInputFiles({
        name: "config.yml",
        mimeType: "application/yaml",
        buffer: Buffer.from("settings: {name: '', env: ''}\n"),
      });
      const notice = page.getByRole("status").filter({ hasText: text.imported });
      await notice.waitFor();
      const withNotice = await controlBoxes(page);
      assert.deepEqual(await importConfig.boundingBox(), before);
      assert.deepEqual(await controlsUnderNotices(page), []);
      // Whole within the window, below the step bar's entries.
      const box = await notice.boundingBox();
      const lastStep = await page.getByRole("navigation").getByRole("button").last().boundingBox();
      assert.ok(box.y > lastStep.y + lastStep.height && box.y + box.height <= 650, JSON.stringify({ box, lastStep }));
      await screenshot(page, `apps-imported-notice-${locale}`);
      await notice.waitFor({ state: "detached" });
      assert.deepEqual(await controlBoxes(page), withNotice);
      assert.deepEqual(problems, []);
      await page.close();
    });
  }

  test("a step's error notices go when the operator leaves the step", async () => {
    const text = texts.en;
    const { page, problems } = await openOnWelcome("en", cannotOpen(text.termsUrl));
    await page.getByRole("link", { name: text.termsLink }).click();
    await page.getByRole("alert").waitFor();
    await goToApps(page, text);
    assert.equal(await page.getByRole("alert").count(), 0);
    const heading = page.getByRole("heading", { level: 1 });
    const headingAlone = await heading.boundingBox();
    // Each import's refusal takes the place of the one before it.
    for (let refusal = 0; refusal < 3; refusal++) {
      await page.getByTestId("import-config").setInputFiles({
        name: `deep-${refusal}.yml`,
        mimeType: "application/yaml",
        buffer: Buffer.from("\n".repeat(refusal) + "[".repeat(500_000)),
      });
      await page
        .getByRole("alert")
        .filter({ hasText: `deep-${refusal}.yml` })
        .waitFor();
      assert.equal(await page.getByRole("alert").count(), 1);
    }
    await screenshot(page, "apps-newest-refusal");
    await page.getByRole("button", { name: text.back }).click();
    await page.getByRole("heading", { level: 1, name: text.welcome }).waitFor();
    assert.equal(await page.getByRole("alert").count(), 0);
    await goToApps(page, text);
    assert.deepEqual(await heading.boundingBox(), headingAlone);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test("Escape closes the notice a link just raised, and an open notice turns to the language chosen", async () => {
    const [de, en] = [texts.de, texts.en];
    const { page, problems } = await openOnWelcome("de", cannotOpen("any"));
    const link = page.getByRole("link", { name: de.termsLink });
    await link.click();
    const notice = page.getByRole("alert");
    await notice.waitFor();
    // The focus is still on the link that raised it.
    assert.equal(await focused(page), de.termsLink);
    await page.keyboard.press("Escape");
    await notice.waitFor({ state: "detached" });
    assert.equal(await focused(page), de.termsLink);

    await link.click();
    await notice.filter({ hasText: de.openFailed }).waitFor();
    await page.getByRole("combobox").selectOption("en");
    await notice.filter({ hasText: en.openFailed }).waitFor();
    await notice.getByRole("button", { name: en.copy }).waitFor();
    await screenshot(page, "welcome-open-failed-language-switched");
    // Back to the system's language, which leaves no choice stored for the
    // tests after this one in the same browser.
    await page.getByRole("combobox").selectOption("de");
    await notice.filter({ hasText: de.openFailed }).waitFor();
    await page.waitForFunction(() => localStorage.getItem("installer.locale") === null);
    assert.deepEqual(problems, []);
    await page.close();
  });

  for (const [locale, text] of Object.entries(texts)) {
    test(`closed by keyboard, a notice leaves the focus on the next one, then on the control that had it (${locale})`, async () => {
      const { page, problems } = await openOnWelcome(locale, cannotOpen("any"));
      await page.getByRole("link", { name: text.termsLink }).click();
      await page.getByRole("alert").waitFor();
      await page.getByRole("link", { name: text.privacyLink }).click();
      await page.getByRole("alert").nth(1).waitFor();
      const ids = await page.getByRole("alert").evaluateAll((notices) => notices.map((n) => n.dataset.notification));
      const [first, second] = ids.map((id) => page.locator(`[data-notification="${id}"]`));
      const closeHasFocus = (notice) =>
        notice.evaluate((element) => element.querySelector(".notification__close") === document.activeElement);
      // Back from the link to the first notice's Close, as an operator would.
      for (let presses = 0; presses < 20 && !(await closeHasFocus(first)); presses++) {
        await page.keyboard.press("Shift+Tab");
      }
      assert.equal(await focused(page), `${text.close} of ${text.openFailed}`);
      await page.keyboard.press("Enter");
      await first.waitFor({ state: "detached" });
      assert.equal(await closeHasFocus(second), true);
      await screenshot(page, `welcome-notice-closed-by-keyboard-${locale}`);
      await page.keyboard.press("Escape");
      await second.waitFor({ state: "detached" });
      assert.equal(await focused(page), text.privacyLink);
      assert.deepEqual(problems, []);
      await page.close();
    });
  }
});
