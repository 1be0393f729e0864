// Starts the test build of the back end (the bridge over HTTP) and Debian's
// chromium through playwright-core; no browser is downloaded.
import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { mkdir, mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

import { buildPath, missingProgram, skipUnless } from "./requirements.mjs";

const chromiumPath = process.env.CHROMIUM ?? "/usr/bin/chromium";

function bridgeCandidates() {
  return [process.env.INSTALLER_BRIDGE, buildPath("ui/testing/vantorel-installer-bridge")].filter(Boolean);
}

function bridgeMissing() {
  const candidates = bridgeCandidates();
  if (candidates.some((candidate) => existsSync(candidate))) return null;
  return `The test bridge is not built (looked for ${candidates.join(", ")}); run scripts/build or set INSTALLER_BRIDGE`;
}

// The `skip` option for browser tests (see requirements.mjs): they need
// chromium and the test bridge.
export function skipBrowserTests() {
  return skipUnless([missingProgram("chromium", chromiumPath), bridgeMissing()]);
}

export function bridgeBinary() {
  const missing = bridgeMissing();
  if (missing) throw new Error(missing);
  return bridgeCandidates().find((candidate) => existsSync(candidate));
}

// Resolves with { url, stop, stateDir } once the bridge prints its address.
// The bridge keeps its state in a fresh folder of its own (removed at stop)
// unless extraEnv names one in INSTALLER_STATE_DIR.
export async function startBridge(extraEnv = {}, args = []) {
  const ownState = extraEnv.INSTALLER_STATE_DIR === undefined;
  const stateDir = ownState ? await mkdtemp(path.join(tmpdir(), "installer-state-")) : extraEnv.INSTALLER_STATE_DIR;
  const removeState = () => (ownState ? rm(stateDir, { recursive: true, force: true }) : Promise.resolve());
  const child = spawn(bridgeBinary(), args, {
    env: { ...process.env, INSTALLER_STATE_DIR: stateDir, ...extraEnv },
    stdio: ["ignore", "pipe", "inherit"],
  });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      child.kill("SIGKILL");
      removeState().finally(() => reject(new Error("The test bridge did not start within 30 seconds")));
    }, 30_000);
    let buffered = "";
    child.stdout.setEncoding("utf8");
    child.stdout.on("data", (chunk) => {
      buffered += chunk;
      const match = /BRIDGE_URL (\S+)/.exec(buffered);
      if (!match) return;
      clearTimeout(timer);
      const url = new URL(match[1]);
      resolve({
        url,
        stateDir,
        stop: () =>
          new Promise((done) => {
            if (child.exitCode !== null) return done();
            const killer = setTimeout(() => child.kill("SIGKILL"), 5_000);
            child.once("exit", () => {
              clearTimeout(killer);
              done();
            });
            child.kill("SIGTERM");
          }).then(removeState),
      });
    });
    child.once("exit", (code) => {
      clearTimeout(timer);
      removeState().finally(() => reject(new Error(`The test bridge exited with code ${code}`)));
    });
  });
}

// Headless chromium with a fresh profile; resolves with { context, close }.
// `locale` sets the browser's preferred language (navigator.languages).
export async function launchBrowser({ locale = "en-US" } = {}) {
  const profile = await mkdtemp(path.join(tmpdir(), "installer-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    locale,
    viewport: { width: 1200, height: 650 },
    args: [
      "--no-sandbox",
      "--headless",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
      "--disable-quic",
    ],
  });
  return {
    context,
    close: async () => {
      await context.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}

// Saves a picture of the page under test-results/screenshots/ for a person
// to look at.
export async function screenshot(page, name) {
  const folder = path.join(import.meta.dirname, "..", "test-results", "screenshots");
  await mkdir(folder, { recursive: true });
  await page.screenshot({ path: path.join(folder, `${name}.png`) });
}

// The whole step in one picture: the window made tall enough for all of it.
export async function screenshotWholeStep(page, name) {
  const viewport = page.viewportSize();
  const height = await page.locator(".wizard__step").evaluate((element) => element.scrollHeight);
  await page.setViewportSize({ width: viewport.width, height: Math.max(viewport.height, height + 120) });
  await screenshot(page, name);
  await page.setViewportSize(viewport);
}
