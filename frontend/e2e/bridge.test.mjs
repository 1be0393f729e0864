// The page against the real back end through the test bridge, in chromium.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { launchBrowser, skipBrowserTests, startBridge } from "./harness.mjs";

const skip = skipBrowserTests();
let bridge;
let browser;

before(async () => {
  if (skip) return;
  bridge = await startBridge();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await bridge?.stop();
});

async function openPage(url = bridge.url) {
  const page = await browser.context.newPage();
  const problems = [];
  page.on("console", (message) => {
    // A back end without the start-up commands fails the wizard's start-up
    // load, which the wizard's own tests check.
    if (message.type() === "error" && !message.text().startsWith("Failed to load startup data:")) {
      problems.push(message.text());
    }
  });
  page.on("pageerror", (error) => problems.push(error.message));
  await page.goto(url.toString());
  await page.getByRole("navigation", { name: "Installation steps" }).waitFor();
  return { page, problems };
}

describe("page skeleton", { skip }, () => {
  test("shows the six steps and the first step, with no policy violation", async () => {
    const { page, problems } = await openPage();
    const steps = page.getByRole("navigation", { name: "Installation steps" }).getByRole("listitem");
    assert.deepEqual(await steps.allTextContents(), [
      "1Welcome",
      "2Apps",
      "3Infrastructure",
      "4Configuration",
      "5Review",
      "6Install",
    ]);
    assert.equal(await page.getByRole("heading", { level: 1 }).innerText(), "Welcome to the Vantorel Installer");
    assert.equal(await page.title(), "Vantorel Installer");
    assert.deepEqual(problems, []);
    await page.close();
  });

  test("a path that names no asset serves the page", async () => {
    const url = new URL(bridge.url);
    url.pathname = "/some/route";
    const { page } = await openPage(url);
    assert.equal(await page.getByRole("heading", { level: 1 }).innerText(), "Welcome to the Vantorel Installer");
    await page.close();
  });
});

describe("bridge", { skip }, () => {
  test("invoke resolves with the command's answer", async () => {
    const { page } = await openPage();
    const answer = await page.evaluate(() =>
      window.__INSTALLER_TEST_BRIDGE__.invoke("test_echo", { name: "<b>text</b>", count: 2 }),
    );
    assert.deepEqual(answer, { name: "<b>text</b>", count: 2 });
    await page.close();
  });

  test("a command's error and an unknown command reject", async () => {
    const { page } = await openPage();
    const outcome = await page.evaluate(async () => {
      const bridge = window.__INSTALLER_TEST_BRIDGE__;
      const reason = (promise) =>
        promise.then(
          () => "resolved",
          (error) => error,
        );
      return {
        failed: await reason(bridge.invoke("test_reject", { error: { path: ["missing"] } })),
        unknown: await reason(bridge.invoke("Test_echo")),
      };
    });
    assert.deepEqual(outcome, { failed: { path: ["missing"] }, unknown: "Command Test_echo not found" });
    await page.close();
  });

  test("an event emitted from a worker thread reaches the page's listener", async () => {
    const { page } = await openPage();
    const payload = await page.evaluate(
      () =>
        new Promise((resolve, reject) => {
          const bridge = window.__INSTALLER_TEST_BRIDGE__;
          setTimeout(() => reject(new Error("no event within 10 seconds")), 10_000);
          bridge
            .listen("install-progress", (event) => resolve(event))
            .then(() =>
              bridge.invoke("test_emit_from_worker", {
                event: "install-progress",
                payload: { id: "vm", status: "started" },
              }),
            )
            .catch(reject);
        }),
    );
    assert.deepEqual(payload, { id: "vm", status: "started" });
    await page.close();
  });

  test("the opener takes web addresses and refuses other schemes", async () => {
    const { page } = await openPage();
    const outcome = await page.evaluate(async () => {
      const bridge = window.__INSTALLER_TEST_BRIDGE__;
      await bridge.openUrl("https://example.invalid/download");
      const refused = await bridge.openUrl("file:///etc/passwd").then(
        () => "opened",
        (error) => error,
      );
      return { refused, opened: await bridge.invoke("test_opened_urls") };
    });
    assert.equal(outcome.refused, "URL not allowed: file:///etc/passwd");
    assert.deepEqual(outcome.opened, ["https://example.invalid/download"]);
    await page.close();
  });

  test("a call as large as the window takes reaches the command", async () => {
    const { page } = await openPage();
    const sizes = await page.evaluate(async () => {
      const bridge = window.__INSTALLER_TEST_BRIDGE__;
      const echoed = async (length) => (await bridge.invoke("test_echo", { text: "a".repeat(length) })).text.length;
      // Just past 8 KiB, and just under the 16 MiB the window takes (the
      // call's own framing included).
      return [await echoed(8 * 1024 + 1), await echoed(16 * 1024 * 1024 - 1024)];
    });
    assert.deepEqual(sizes, [8 * 1024 + 1, 16 * 1024 * 1024 - 1024]);
    await page.close();
  });

  test("a call without the token is refused", async () => {
    const { page } = await openPage();
    const status = await page.evaluate(async () => {
      const response = await fetch("/__bridge/invoke", {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Bridge-Token": "wrong" },
        body: JSON.stringify({ cmd: "test_echo", args: {} }),
      });
      return response.status;
    });
    assert.equal(status, 403);
    await page.close();
  });
});
