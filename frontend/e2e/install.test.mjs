// The Install step in chromium through the test bridge. First its screens,
// with the install call held by the test and progress events sent through
// the bridge's own event path; then whole wizard runs, Welcome to the success
// screen, against the real back end and an install world (three
// control-plane nodes and two workers over SSH, the stand-in tools and
// cluster, a stand-in data lake) with a real SMTP server on loopback.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { launchBrowser, screenshot, startBridge } from "./harness.mjs";
import { startInstallWorld, startSmtpServer } from "./peers.mjs";
import {
  clickNext,
  configurationChecksPass,
  eventually,
  fillConfiguration,
  fillInfrastructure,
  formField,
  openWizard,
  standInInfrastructureAnswers,
  standInMachines,
  waitForStartup,
} from "./wizardPage.mjs";

let browser;

before(async () => {
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
});

const heading = (page) => page.getByRole("heading", { level: 1 });

async function acceptTerms(page, { telemetry }) {
  await waitForStartup(page);
  await page.getByRole("checkbox", { name: /I accept the/ }).check();
  const optIn = page.getByRole("checkbox", { name: /Help improve Vantorel Platform/ });
  if (telemetry) await optIn.check();
  else await optIn.uncheck();
}

async function nextTo(page, title, timeout = 30_000) {
  await clickNext(page);
  await heading(page).filter({ hasText: title }).waitFor({ timeout });
}

// The step's shown meta line ("Step 1 of 2 · …").
const metaLine = (page) => page.locator(".install__meta").innerText();

describe("the Install step's screens", () => {
  let bridge;

  before(async () => {
    bridge = await startBridge();
  });

  after(async () => {
    await bridge?.stop();
  });

  // Welcome to Review with the checks stood in, the install call held until
  // `release` answers it ({ value } or { error }).
  async function reachInstall() {
    const opened = await openWizard({
      context: browser.context,
      url: bridge.url,
      answers: { ...standInInfrastructureAnswers, ...configurationChecksPass, send_telemetry: { value: null } },
    });
    const { page } = opened;
    const releases = [];
    await page.route("**/__bridge/invoke", async (route) => {
      if (route.request().postDataJSON().cmd !== "install") return route.fallback();
      const answer = await new Promise((resolve) => releases.push(resolve));
      const body = "error" in answer ? { ok: false, value: answer.error } : { ok: true, value: answer.value };
      return route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(body) });
    });
    await acceptTerms(page, { telemetry: true });
    await nextTo(page, "Apps");
    await nextTo(page, "Infrastructure");
    await fillInfrastructure(page, { user: "ops", keyPath: "/keys/id", ...standInMachines });
    await nextTo(page, "Configuration");
    await fillConfiguration(page);
    await nextTo(page, "Review");
    await page.getByRole("button", { name: "Install", exact: true }).click();
    await eventually(() => releases.length === 1, "the install call");
    const emit = (payload) =>
      page.evaluate(
        (sent) =>
          window.__INSTALLER_TEST_BRIDGE__.invoke("test_emit_from_worker", {
            event: "install-progress",
            payload: sent,
          }),
        payload,
      );
    const release = (answer) => releases.shift()(answer);
    return { ...opened, emit, release, calls: () => releases.length };
  }

  test("shows a run's progress, its failure with detail and Retry, and the success screen", async () => {
    const { page, emit, release, calls, invoked } = await reachInstall();
    await page.getByText("Preparing installation…").waitFor();
    await emit({ id: "machines", name: "Check machine connectivity", status: "pending", weight: 20 });
    await emit({ id: "cluster", name: "Kubernetes Cluster Provisioning", status: "pending", weight: 600 });
    await emit({ id: "apps", name: "Install applications", status: "pending", weight: 300 });
    await emit({ id: "machines", name: "Check machine connectivity", status: "started" });
    await emit({ id: "machines", name: "Check machine connectivity", status: "completed" });
    await emit({ id: "cluster", name: "Kubernetes Cluster Provisioning", status: "started" });
    await page.locator('[data-phase="cluster"][data-status="active"]').waitFor();
    assert.match(await metaLine(page), /^Step 2 of 3 · \d+s elapsed · ~\d+m( \d+s)? remaining$/);
    assert.equal(await page.getByRole("progressbar").getAttribute("aria-valuenow"), "2");
    await screenshot(page, "install-running");

    const message = "Failed to provision the Kubernetes cluster";
    await emit({
      id: "cluster",
      name: "Kubernetes Cluster Provisioning",
      status: "failed",
      error: message,
      detail: `${message}\n\nfatal: [master-1]: FAILED! => rke2-server did not start\nexit status 2`,
    });
    const alert = page.getByRole("alert");
    await alert.waitFor();
    assert.equal(await alert.locator(".phase-error__message").innerText(), message);
    assert.equal(
      await alert.locator(".phase-error__detail").innerText(),
      "fatal: [master-1]: FAILED! => rke2-server did not start\nexit status 2",
    );
    assert.equal(await alert.getByRole("link", { name: "troubleshooting guide" }).getAttribute("target"), "_blank");
    assert.match(await page.getByRole("progressbar").getAttribute("class"), /progress-bar--failed/);
    assert.match(await metaLine(page), /^Step 2 of 3 · \d+s elapsed$/);
    release({ error: `Failed to install: ${message}` });
    await eventually(
      () => invoked.filter((call) => call.cmd === "send_telemetry").length === 1,
      "the failed telemetry",
    );
    await screenshot(page, "install-failed");

    await page.getByRole("button", { name: "Retry" }).click();
    await eventually(() => calls() === 1, "the second install call");
    assert.equal(await page.getByRole("alert").count(), 0);
    await emit({ id: "cluster", name: "Kubernetes Cluster Provisioning", status: "started" });
    await emit({ id: "cluster", name: "Kubernetes Cluster Provisioning", status: "completed" });
    await emit({ id: "apps", name: "Install applications", status: "completed" });
    release({ value: null });
    await heading(page).filter({ hasText: "Installation complete" }).waitFor();
    await page.getByText("platform.example.test").first().waitFor();
    await screenshot(page, "install-success");
    const sent = invoked.filter((call) => call.cmd === "send_telemetry").map((call) => call.args.event);
    assert.deepEqual(sent, ["failed", "complete"]);
    await page.close();
  });

  test("shows a rejected install that came without a failure event, with Retry", async () => {
    const { page, release, calls } = await reachInstall();
    release({ error: "Failed to parse config: unknown field `kuberenetes`" });
    const alert = page.getByRole("alert");
    await alert.getByText("Failed to parse config: unknown field `kuberenetes`").waitFor();
    await screenshot(page, "install-rejected");
    await page.getByRole("button", { name: "Retry" }).click();
    await eventually(() => calls() === 1, "the install call of Retry");
    release({ value: null });
    await heading(page).filter({ hasText: "Installation complete" }).waitFor();
    await page.close();
  });
});

describe("a whole wizard run against an install world", () => {
  // A fresh world, mail server and back end for one run: a second run in the
  // same state folder would meet the first one's stored configuration.
  async function withWorld(run) {
    const world = await startInstallWorld();
    let smtp;
    let bridge;
    try {
      smtp = await startSmtpServer();
      for (const name of world.removed_environment) delete process.env[name];
      bridge = await startBridge(world.environment);
      await run({ world, smtp, bridge });
    } finally {
      await bridge?.stop();
      await smtp?.stop();
      await world.stop();
    }
  }

  // Welcome to Review against the real checks: the machines over SSH, the
  // domain, the mail server and the DNS-01 method.
  async function walkToReview(page, { world, smtp, telemetry }) {
    await acceptTerms(page, { telemetry });
    await nextTo(page, "Apps");
    for (const module of await page.getByRole("checkbox", { name: /^Module \d+$/ }).all()) {
      if (!(await module.isChecked())) await module.check();
    }
    await nextTo(page, "Infrastructure");
    await fillInfrastructure(page, {
      user: world.user,
      keyPath: world.private_key,
      port: world.port,
      controlPlane: world.control_plane,
      workers: world.workers,
    });
    await nextTo(page, "Configuration", 120_000);
    await fillConfiguration(page);
    await formField(page, "SMTP host").fill("localhost");
    await formField(page, "Port").fill(String(smtp.port));
    await nextTo(page, "Review", 120_000);
  }

  const recordNames = async (world) =>
    (await world.telemetry()).flatMap((body) => body.records ?? []).map((record) => record.name);

  test("fails on a broken module, retries once it is mended, and reports one completion", async () => {
    await withWorld(async ({ world, smtp, bridge }) => {
      const { page, problems } = await openWizard({ context: browser.context, url: bridge.url });
      await walkToReview(page, { world, smtp, telemetry: true });
      await screenshot(page, "install-world-review");
      await world.fault("helm_deploy", true);
      await page.getByRole("button", { name: "Install", exact: true }).click();
      await page.locator(".phase").first().waitFor({ timeout: 60_000 });
      await screenshot(page, "install-world-running");

      const alert = page.getByRole("alert");
      await alert.waitFor({ timeout: 300_000 });
      assert.match(await alert.innerText(), /INSTALLATION FAILED/);
      await screenshot(page, "install-world-failed");

      await world.fault("helm_deploy", false);
      await page.getByRole("button", { name: "Retry" }).click();
      await heading(page).filter({ hasText: "Installation complete" }).waitFor({ timeout: 300_000 });
      await page.getByRole("link", { name: "platform.example.test" }).first().waitFor();
      await screenshot(page, "install-world-success");

      let names = [];
      const deadline = Date.now() + 30_000;
      while (Date.now() < deadline) {
        names = await recordNames(world);
        if (names.includes("installer.installation_complete")) break;
        await new Promise((resolve) => setTimeout(resolve, 200));
      }
      // A moment more for a stray second record to arrive.
      await new Promise((resolve) => setTimeout(resolve, 1_000));
      names = await recordNames(world);
      assert.deepEqual(
        names.filter((name) => name === "installer.installation_complete"),
        ["installer.installation_complete"],
      );
      assert.deepEqual(
        names.filter((name) => name === "installer.installation_failed"),
        ["installer.installation_failed"],
      );
      assert.ok(!names.includes("installer.installation_canceled"), names.join(", "));
      assert.deepEqual(problems, []);
      await page.close();
    });
  });

  test("sends nothing to the data lake when telemetry was not allowed", async () => {
    await withWorld(async ({ world, smtp, bridge }) => {
      const { page, invoked } = await openWizard({ context: browser.context, url: bridge.url });
      await walkToReview(page, { world, smtp, telemetry: false });
      await page.getByRole("button", { name: "Install", exact: true }).click();
      await heading(page).filter({ hasText: "Installation complete" }).waitFor({ timeout: 300_000 });
      await new Promise((resolve) => setTimeout(resolve, 1_000));
      assert.deepEqual(await recordNames(world), []);
      assert.equal(invoked.filter((call) => call.cmd === "install").length, 1);
      await page.close();
    });
  });
});
