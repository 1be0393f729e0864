// The Configuration step in chromium against the real back end through the
// test bridge: its cards and local rules, the three checks of Next, the
// read-only form after an earlier run, and the checks themselves against a
// real SMTP server, real files and a machine reached over SSH.
//
// The first group stands the checks in by answering them in the page's own
// request; the others run them in the back end.
import assert from "node:assert/strict";
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { launchBrowser, screenshot, screenshotWholeStep, skipBrowserTests, startBridge } from "./harness.mjs";
import { skipUnless } from "./requirements.mjs";
import { startSmtpServer, startSshMachines } from "./peers.mjs";
import {
  configurationChecksPass,
  earlierRunFolder,
  eventually,
  fillConfiguration,
  formField,
  fillInfrastructure,
  openWizard as openWizardPage,
  standInInfrastructureAnswers,
  standInMachines,
  storedConfigurationSectionsYaml,
  systemModuleIds,
} from "./wizardPage.mjs";

let bridge;
let browser;

const skip = skipBrowserTests();

before(async () => {
  if (skip) return;
  bridge = await startBridge();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await bridge?.stop();
});

// Opens the wizard at this file's bridge unless told otherwise, with the
// Infrastructure step's machine checks stood in unless `realMachines`.
const openWizard = ({ realMachines = false, answers = {}, ...options } = {}) =>
  openWizardPage({
    context: browser.context,
    url: bridge.url,
    answers: realMachines ? answers : { ...standInInfrastructureAnswers, ...answers },
    ...options,
  });

const heading = (page) => page.getByRole("heading", { level: 1 }).innerText();
const card = (page, title) => page.getByRole("region", { name: title, exact: true });
const validateIn = (page, title) => card(page, title).getByRole("button", { name: "Validate" });
const field = formField;

async function clickNext(page) {
  await page.getByRole("button", { name: "Next", exact: true }).click();
}

// Past Welcome, Apps and Infrastructure; unless `machinesStored`, the
// Infrastructure step gets the stood-in machines.
async function reachConfiguration(page, { machinesStored = false } = {}) {
  await page.getByText("I accept the").waitFor();
  await page.getByRole("checkbox", { name: /I accept the/ }).check();
  for (const step of ["Apps", "Infrastructure", "Configuration"]) {
    if (step === "Configuration" && !machinesStored) {
      await fillInfrastructure(page, { user: "ops", keyPath: "/keys/id", ...standInMachines });
    }
    await clickNext(page);
    await page.getByRole("heading", { level: 1, name: step }).waitFor();
  }
}

async function chooseMethod(page, label) {
  await page.getByRole("radio", { name: label }).check();
}

// The Configuration step's own checks among the commands invoked.
const validations = (invoked) => invoked.filter((call) => call.cmd in configurationChecksPass);

describe("the Configuration step (checks stood in)", { skip }, () => {
  test("shows its cards, the local rules' errors and every certificate method", async () => {
    const { page, invoked, problems } = await openWizard({ answers: configurationChecksPass });
    await reachConfiguration(page);
    await screenshot(page, "configuration");
    await screenshotWholeStep(page, "configuration-whole");

    await field(page, "Port").fill("");
    await clickNext(page);
    await page.getByText("Required").first().waitFor();
    assert.equal(await heading(page), "Configuration");
    assert.equal(
      await page
        .getByRole("alert")
        .filter({ hasText: /^Required$/ })
        .count(),
      10,
    );
    assert.deepEqual(validations(invoked), []);
    await screenshotWholeStep(page, "configuration-required");

    await field(page, "Email for certificate notices").fill("certs@example");
    await field(page, "From email address").fill("noreply");
    await clickNext(page);
    await page.getByText("Email is incorrect").first().waitFor();
    assert.equal(await page.getByText("Email is incorrect").count(), 2);

    await field(page, "DNS provider").selectOption("route53");
    for (const label of ["Access key ID", "Region", "Hosted zone ID"]) {
      assert.equal(await field(page, label).getAttribute("type"), "text");
    }
    assert.equal(await field(page, "Secret access key").getAttribute("type"), "password");
    await screenshotWholeStep(page, "configuration-dns-route53");
    await field(page, "DNS provider").selectOption("rfc2136");
    await screenshotWholeStep(page, "configuration-dns-rfc2136");
    await chooseMethod(page, "Automatic with public domain check");
    await card(page, "Public domain check").waitFor();
    await screenshotWholeStep(page, "configuration-http01");
    await chooseMethod(page, "Upload existing certificate");
    await card(page, "Upload certificate").getByRole("button", { name: "Browse" }).first().waitFor();
    await screenshotWholeStep(page, "configuration-manual");
    assert.deepEqual(problems, []);
    await page.close();
  });

  test("runs the three checks together and shows what they found, a schema report and a plain-text rejection included", async () => {
    const { page, invoked } = await openWizard({
      answers: {
        validate_deployment_domain: {
          error: { hostname: [{ code: "domain_wildcard", message: "wildcard", params: { value: "*.example.test" } }] },
        },
        validate_smtp_client_values: {
          error: {
            schema: [{ code: "invalid", message: "invalid type: floating point `2.5`, expected u16", params: {} }],
          },
        },
        validate_cert_manager_data: {
          error:
            "invalid args `config` for command `validate_cert_manager_data`: invalid type: null, expected an object",
        },
      },
    });
    await reachConfiguration(page);
    await fillConfiguration(page, { domain: " *.example.test " });
    await field(page, "Port").fill("2.5");
    await chooseMethod(page, "Automatic with public domain check");
    await clickNext(page);
    await card(page, "Public domain check").getByRole("alert").waitFor();
    assert.equal(await heading(page), "Configuration");
    assert.equal(
      await card(page, "Deployment domain").getByRole("alert").innerText(),
      "Wildcard domains are not supported",
    );
    assert.equal(
      await card(page, "Outbound email (SMTP)").getByRole("alert").innerText(),
      "invalid type: floating point `2.5`, expected u16",
    );
    assert.equal(
      await card(page, "Public domain check").getByRole("alert").innerText(),
      "invalid args `config` for command `validate_cert_manager_data`: invalid type: null, expected an object",
    );
    const sent = Object.fromEntries(validations(invoked).map((call) => [call.cmd, call.args]));
    assert.deepEqual(sent.validate_deployment_domain, { domain: "*.example.test" });
    assert.equal(sent.validate_smtp_client_values.smtpClient.port, 2.5);
    assert.equal(sent.validate_smtp_client_values.autoFilledWithMockData, false);
    assert.deepEqual(sent.validate_cert_manager_data.config.cert_manager, {
      type: "http01",
      email: "certs@example.test",
    });
    await screenshotWholeStep(page, "configuration-server-errors");
    await page.close();
  });
});

describe("after an earlier run (checks stood in)", { skip }, () => {
  test("shows the stored answers with every input disabled, while Validate and Next still check them", async () => {
    const probe = await openWizard();
    const system = await systemModuleIds(probe.page);
    await probe.page.close();
    const earlier = await earlierRunFolder(
      "settings:\n  name: ''\n  env: ''\n  global: {hostname: stored.example.test}\n" +
        "  ssh: {user: stored-user, public_key: {path: ''}, private_key: {path: /keys/id}}\n" +
        `products: {bundles_to_install: [${system.join(", ")}]}\n` +
        storedConfigurationSectionsYaml,
    );
    try {
      const stored = await startBridge({ INSTALLER_STATE_DIR: earlier });
      try {
        const { page, invoked } = await openWizard({ url: stored.url, answers: configurationChecksPass });
        await reachConfiguration(page);
        const inputs = page.locator(".wizard__step input, .wizard__step select");
        assert.ok((await inputs.count()) > 10);
        for (const input of await inputs.all())
          assert.ok(await input.isDisabled(), await input.evaluate((e) => e.outerHTML));
        assert.equal(await field(page, "Deployment domain").inputValue(), "stored.example.test");
        assert.equal(await field(page, "API token").inputValue(), "stored-token");
        assert.equal(await field(page, "API token").getAttribute("type"), "password");
        assert.equal(await field(page, "SMTP host").inputValue(), "smtp.example.test");
        assert.equal(await field(page, "Username").inputValue(), "admin");

        await validateIn(page, "DNS provider").click();
        await card(page, "DNS provider").getByRole("status", { name: "Certificate setup verified" }).waitFor();
        await validateIn(page, "Outbound email (SMTP)").click();
        await card(page, "Outbound email (SMTP)").getByRole("status", { name: "SMTP server connected" }).waitFor();
        await screenshotWholeStep(page, "configuration-read-only-dns");

        const before = validations(invoked).length;
        await clickNext(page);
        await page.getByRole("heading", { level: 1, name: "Review" }).waitFor();
        assert.deepEqual(
          validations(invoked)
            .slice(before)
            .map((call) => call.cmd)
            .sort(),
          ["validate_deployment_domain", "validate_smtp_client_values"],
        );
        await page.close();
      } finally {
        await stored.stop();
      }
    } finally {
      await rm(earlier, { recursive: true, force: true });
    }
  });
});

describe("against the back end's checks", { skip }, () => {
  test("checks the domain, the mail server and the certificate files", async () => {
    const folder = await mkdtemp(path.join(tmpdir(), "e2e-certificate-"));
    const certificate = path.join(folder, "fullchain.pem");
    const key = path.join(folder, "privkey.pem");
    await writeFile(certificate, "-----BEGIN CERTIFICATE-----\n");
    const picking = await startBridge({ INSTALLER_TEST_OPEN_PATH: certificate });
    const smtp = await startSmtpServer({ user: "mailer", password: "mail-secret" });
    try {
      const { page, invoked } = await openWizard({ url: picking.url });
      await reachConfiguration(page);
      await fillConfiguration(page);

      const domain = field(page, "Deployment domain");
      await domain.fill("https://platform.example.test");
      await domain.blur();
      await card(page, "Deployment domain").getByText("Remove the protocol prefix (e.g. https://)").waitFor();
      await domain.fill("platform.example.test");
      assert.equal(await card(page, "Deployment domain").getByRole("alert").count(), 0);

      await field(page, "SMTP host").fill("localhost");
      await field(page, "Port").fill(String(smtp.port));
      await validateIn(page, "Outbound email (SMTP)").click();
      const smtpCard = card(page, "Outbound email (SMTP)");
      await smtpCard.getByRole("status", { name: "SMTP server connected" }).waitFor();
      // Credentials make the check log in, which this server cannot do
      // safely: the refusal shows at the top of the card and unmarks it.
      await field(page, "SMTP username").fill("mailer");
      await field(page, "SMTP password").fill("wrong");
      assert.equal(await smtpCard.getByRole("status", { name: "SMTP server connected" }).count(), 0);
      await validateIn(page, "Outbound email (SMTP)").click();
      await smtpCard.getByRole("alert").waitFor();
      assert.match(await smtpCard.getByRole("alert").innerText(), /^SMTP credential check failed: /);
      await screenshotWholeStep(page, "configuration-smtp-refused");
      await field(page, "SMTP username").fill("");
      await field(page, "SMTP password").fill("");
      await validateIn(page, "Outbound email (SMTP)").click();
      await smtpCard.getByRole("status", { name: "SMTP server connected" }).waitFor();

      await chooseMethod(page, "Upload existing certificate");
      await card(page, "Upload certificate").getByRole("button", { name: "Browse" }).first().click();
      await eventually(() => invoked.some((call) => call.cmd === "dialog.open"), "the open dialog");
      await page.waitForFunction(
        (expected) => document.querySelector(".certificate-card input")?.value === expected,
        certificate,
      );
      await field(page, "Private key file").fill(key);
      await validateIn(page, "Upload certificate").click();
      const keyError = card(page, "Upload certificate").getByRole("alert");
      await keyError.waitFor();
      assert.ok((await keyError.innerText()).endsWith(key), await keyError.innerText());
      await screenshotWholeStep(page, "configuration-missing-key-file");
      await writeFile(key, "-----BEGIN PRIVATE KEY-----\n");
      await validateIn(page, "Upload certificate").click();
      await card(page, "Upload certificate").getByRole("status", { name: "Certificate setup verified" }).waitFor();
      await screenshotWholeStep(page, "configuration-checked");

      await clickNext(page);
      await page.getByRole("heading", { level: 1, name: "Review" }).waitFor();
      await page.close();
    } finally {
      await smtp.stop();
      await picking.stop();
      await rm(folder, { recursive: true, force: true });
    }
  });

  test(
    "after an earlier run shows the stored answers read-only, and its Validate and Next still check them over SSH",
    { skip: skip || skipUnless([process.getuid?.() !== 0 && "port 80 and the node's sudo rule need root"]) },
    async () => {
      const probe = await openWizard();
      const system = await systemModuleIds(probe.page);
      await probe.page.close();

      // The machines the Infrastructure step probes, three control-plane
      // and two workers; the back end's listener loops serve the token for
      // 15 seconds.
      const machines = await startSshMachines(5, { port80Seconds: 15 });
      const nodes = (addresses) =>
        `[${addresses.map((address) => `{hostname: ${address}, ssh_port: ${machines.port}}`).join(", ")}]`;
      const smtp = await startSmtpServer();
      let earlier;
      try {
        earlier = await earlierRunFolder(
          [
            "settings:",
            "  name: ''",
            "  env: ''",
            // Not a node's address: the check has the nodes serve the token.
            "  global: {hostname: 127.0.0.1}",
            `  ssh: {user: ${machines.user}, public_key: {path: ''}, private_key: {path: '${machines.private_key}'}}`,
            "infrastructure:",
            "  type: k8s_installation",
            "  kuberenetes_cluster:",
            `    control_plane_nodes: ${nodes(machines.addresses.slice(0, 3))}`,
            `    worker_nodes: ${nodes(machines.addresses.slice(3, 5))}`,
            `products: {bundles_to_install: [${system.join(", ")}]}`,
            "cert_manager: {type: http01, email: certs@example.test}",
            "platform_core:",
            `  smtpClient: {host: localhost, port: ${smtp.port}, from: noreply@example.test, password: stored-secret}`,
            "  admin_user: {username: admin, first_name: Ada, last_name: Admin, email: ada@example.test}",
            "",
          ].join("\n"),
        );
        const stored = await startBridge({ INSTALLER_STATE_DIR: earlier });
        try {
          const { page, invoked } = await openWizard({ url: stored.url, realMachines: true });
          await reachConfiguration(page, { machinesStored: true });
          const inputs = page.locator(".wizard__step input, .wizard__step select");
          assert.ok((await inputs.count()) > 10);
          for (const input of await inputs.all())
            assert.ok(await input.isDisabled(), await input.evaluate((e) => e.outerHTML));
          assert.equal(await field(page, "Deployment domain").inputValue(), "127.0.0.1");
          assert.equal(await field(page, "SMTP password").getAttribute("type"), "password");
          assert.equal(await field(page, "SMTP password").inputValue(), "stored-secret");

          await validateIn(page, "Public domain check").click();
          await card(page, "Public domain check")
            .getByRole("status", { name: "Certificate setup verified" })
            .waitFor({ timeout: 90_000 });
          await screenshotWholeStep(page, "configuration-read-only-http01");

          await clickNext(page);
          await card(page, "Deployment domain").getByRole("alert").waitFor({ timeout: 90_000 });
          assert.equal(
            await card(page, "Deployment domain").getByRole("alert").innerText(),
            "Enter a domain name, not an IP address",
          );
          assert.equal(await heading(page), "Configuration");
          assert.deepEqual(
            validations(invoked)
              .map((call) => call.cmd)
              .sort(),
            [
              "validate_cert_manager_data",
              "validate_cert_manager_data",
              "validate_deployment_domain",
              "validate_smtp_client_values",
            ],
          );
          // The stored password went to the check: this server offers no
          // STARTTLS, so the check refuses to send it.
          assert.match(
            await card(page, "Outbound email (SMTP)").getByRole("alert").innerText(),
            /^SMTP credential check failed: the server does not offer STARTTLS/,
          );
          assert.equal(await card(page, "Public domain check").getByRole("alert").count(), 0);
          await page.close();
        } finally {
          await stored.stop();
        }
      } finally {
        await smtp.stop();
        await machines.stop();
        if (earlier) await rm(earlier, { recursive: true, force: true });
      }
    },
  );
});
