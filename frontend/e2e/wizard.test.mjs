// The wizard's shell in chromium against the real back end through the test
// bridge: start-up, the language, the update notice and the navigation.
// Screenshots go to test-results/screenshots/.
//
// Tests that need an application command the back end does not answer yet
// ("Command … not found") skip themselves and say so; the others stand in
// for such a command by answering it in the page's own request, and name
// the command they stand in for.
import assert from "node:assert/strict";
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { launchBrowser, screenshot, skipBrowserTests, startBridge } from "./harness.mjs";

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

// Opens the wizard; `answers` maps a command to the answer the page gets in
// place of the back end's ({ value } resolves, { error } rejects). Records
// every command the page invokes, its arguments and the console.
async function openWizard({ context = browser.context, url = bridge.url, answers = {} } = {}) {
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

// False while the back end lacks the command: it is then unknown ("Command
// … not found") or announced but refused ("The command … is not available
// yet").
async function answersCommand(page, command) {
  const outcome = await page.evaluate(
    (name) => window.__INSTALLER_TEST_BRIDGE__.invoke(name).then(() => "answered", (error) => error),
    command,
  );
  return outcome !== `Command ${command} not found` && outcome !== `The command ${command} is not available yet`;
}

// Polls until the check holds, for what the page does after a click.
async function eventually(check, what, timeoutMs = 15_000) {
  const deadline = Date.now() + timeoutMs;
  while (!check()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

const heading = (page) => page.getByRole("heading", { level: 1 }).innerText();

async function waitForStartup(page) {
  await page.getByText("I accept the").waitFor();
}

async function clickNext(page) {
  await page.getByRole("button", { name: "Next", exact: true }).click();
}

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
  test("opens on Welcome after the start-up load, whatever the back end answers, without page errors", async (t) => {
    const { page, commands, consoleLines, problems } = await openWizard();
    await waitForStartup(page);
    assert.equal(await heading(page), "Welcome");
    assert.equal(await page.title(), "Vantorel Installer");
    for (const command of ["check_updates", "first_time_installation", "get_available_modules"]) {
      assert.ok(commands().includes(command), `${command} was not invoked`);
    }
    if (!(await answersCommand(page, "first_time_installation"))) {
      t.diagnostic("first_time_installation not answered by this back end: the start-up load failed as it should");
      assert.ok(consoleLines.some((line) => line.type === "error" && line.text.startsWith("Failed to load startup data:")));
      assert.ok(!commands().includes("get_config"));
    }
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
      cert_manager: null,
      platform_core: null,
    };
    const { page, invoked, commands } = await openWizard({
      answers: { ...firstRunAnswers, first_time_installation: { value: false }, get_config: { value: stored }, download_config: { value: null } },
    });
    await waitForStartup(page);
    assert.equal(commands().filter((command) => command === "get_config").length, 1);
    await page.getByRole("checkbox").check();
    for (const step of ["Apps", "Infrastructure", "Configuration", "Review"]) {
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
    assert.deepEqual(exported.args.config.infrastructure.kuberenetes_cluster.control_plane_nodes, [
      { hostname: "10.1.0.1", ssh_port: 2201, ssh_user: "stored-user" },
    ]);
    await screenshot(page, "review");
    await page.close();
  });

  test("asks for the stored configuration only after an earlier run [needs the start-up commands]", async (t) => {
    const earlier = await mkdtemp(path.join(tmpdir(), "wizard-earlier-run-"));
    await writeFile(path.join(earlier, "meta.yaml"), "status: failed\nmodified_at: 2025-01-02T03:04:05Z\n");
    await writeFile(
      path.join(earlier, "config.yaml"),
      "settings:\n  name: ''\n  env: ''\n  global:\n    hostname: stored.example.test\n" +
        "  ssh:\n    user: stored-user\n    public_key:\n      path: ''\n    private_key:\n      path: /keys/id\n",
    );
    const second = await startBridge({ INSTALLER_STATE_DIR: earlier });
    try {
      const fresh = await openWizard();
      if (!(await answersCommand(fresh.page, "first_time_installation"))) {
        t.skip("the back end does not answer first_time_installation yet");
        await fresh.page.close();
        return;
      }
      await waitForStartup(fresh.page);
      assert.ok(!fresh.commands().includes("get_config"), "get_config asked on a first installation");
      await fresh.page.close();

      const { page, invoked, commands } = await openWizard({ url: second.url, answers: { download_config: { value: null } } });
      await waitForStartup(page);
      assert.ok(commands().includes("get_config"));
      await page.getByRole("checkbox").check();
      await clickNext(page);
      assert.ok((await page.locator(".module-names li").count()) > 0, "the Apps step lists no module");
      await screenshot(page, "apps-from-catalog");
      for (const step of ["Infrastructure", "Configuration", "Review"]) {
        await clickNext(page);
        await page.getByRole("heading", { level: 1, name: step }).waitFor();
      }
      await page.getByRole("button", { name: "Download Config" }).click();
      await eventually(() => invoked.some((call) => call.cmd === "download_config"), "download_config");
      const exported = invoked.find((call) => call.cmd === "download_config");
      assert.equal(exported?.args.config.settings.global.hostname, "stored.example.test");
      await page.close();
    } finally {
      await second.stop();
      await rm(earlier, { recursive: true, force: true });
    }
  });
});

describe("language", { skip }, () => {
  test("starts in the browser's language when the system lists none, switches and remembers the pick", async () => {
    const german = await launchBrowser({ locale: "de-AT" });
    try {
      const { page, problems } = await openWizard({ context: german.context, answers: { get_system_locales: { value: [] } } });
      await page.getByRole("button", { name: "Weiter" }).waitFor();
      assert.equal(await page.evaluate(() => document.documentElement.lang), "de");
      const select = page.getByRole("combobox", { name: "Sprache" });
      assert.equal(await select.locator("option").count(), 55);
      await screenshot(page, "welcome-de");

      await select.selectOption("ar");
      await page.waitForFunction(() => document.documentElement.dir === "rtl");
      assert.equal(await page.evaluate(() => localStorage.getItem("installer.locale")), "ar");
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

  test("takes the system's languages over the browser's [needs get_system_locales]", async (t) => {
    const localised = await startBridge({ LANGUAGE: "zh_TW.UTF-8:de_CH" });
    try {
      const { page } = await openWizard({ url: localised.url });
      if (!(await answersCommand(page, "get_system_locales"))) {
        t.skip("the back end does not answer get_system_locales yet");
        await page.close();
        return;
      }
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
        check_updates: { value: { version: "6.46.0", download_url: "https://updates.example.test/latest/vantorel-installer.exe" } },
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

  test("shows nothing when the check is turned off on the command line [needs check_updates]", async (t) => {
    const ignoring = await startBridge({ INSTALLER_STATE_DIR: stateDir }, ["--ignore-update"]);
    try {
      const { page, consoleLines } = await openWizard({ url: ignoring.url });
      if (!(await answersCommand(page, "check_updates"))) {
        t.skip("the back end does not answer check_updates yet");
        await page.close();
        return;
      }
      await eventually(
        () => consoleLines.some((line) => line.text === "No new installer version available (or the check was skipped)."),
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
    const { page, invoked } = await openWizard({ answers: { ...firstRunAnswers, download_config: { error: "Failed to write config file: denied" } } });
    await waitForStartup(page);
    const steps = page.getByRole("navigation", { name: "Installation steps" }).getByRole("button");

    await clickNext(page);
    await page.getByText("You need to accept Terms & Conditions").waitFor();
    assert.equal(await heading(page), "Welcome");
    await screenshot(page, "welcome-terms-error");
    await page.getByRole("checkbox").check();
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
    assert.equal(await heading(page), "Welcome");
    assert.ok(await page.getByRole("checkbox").isChecked(), "going back lost the answer");
    // Infrastructure was never left forward: only Apps is offered ahead.
    assert.deepEqual(await selectable(), [false, true, false, false, false, false]);
    await steps.nth(1).click();
    await clickNext(page);
    await page.getByRole("heading", { level: 1, name: "Infrastructure" }).waitFor();

    for (const step of ["Configuration", "Review"]) {
      await clickNext(page);
      await page.getByRole("heading", { level: 1, name: step }).waitFor();
    }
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
    await page.getByRole("checkbox").check();
    await clickNext(page);
    await page.getByRole("heading", { level: 1, name: "Apps" }).waitFor();

    const drag = (name, text, events) =>
      page.evaluate(
        ({ name, text, events }) => {
          const transfer = new DataTransfer();
          transfer.items.add(new File([text], name));
          const target = document.querySelector("main");
          for (const type of events) target.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: transfer }));
        },
        { name, text, events },
      );
    await drag("notes.txt", "x", ["dragenter", "dragover"]);
    await page.getByText("Drop YAML config to import").waitFor();
    await screenshot(page, "apps-drop-overlay");
    await drag("notes.txt", "x", ["drop"]);
    await page.getByText("Only YAML files (.yaml, .yml) are accepted").waitFor();
    await screenshot(page, "apps-drop-refused");
    await drag("config.YAML", "settings: {name: '', env: ''}\n", ["dragenter", "dragover", "drop"]);
    await page.getByText("Config imported successfully").waitFor();
    await screenshot(page, "apps-imported");
    await page.close();
  });
});
