// Starts the test build of the back end (the bridge over HTTP) and Debian's
// chromium through playwright-core; no browser is downloaded.
import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

import { missingProgram, skipUnless } from "./requirements.mjs";

const root = path.resolve(import.meta.dirname, "..", "..");
const chromiumPath = process.env.CHROMIUM ?? "/usr/bin/chromium";

function bridgeCandidates() {
  return [
    process.env.INSTALLER_BRIDGE,
    path.join(root, process.env.BUILD_DIR ?? "build", "ui/testing/vantorel-installer-bridge"),
  ].filter(Boolean);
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

// Resolves with { url, stop } once the bridge prints its address.
export function startBridge(extraEnv = {}) {
  const child = spawn(bridgeBinary(), [], {
    env: { ...process.env, ...extraEnv },
    stdio: ["ignore", "pipe", "inherit"],
  });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      child.kill("SIGKILL");
      reject(new Error("The test bridge did not start within 30 seconds"));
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
        stop: () =>
          new Promise((done) => {
            if (child.exitCode !== null) return done();
            const killer = setTimeout(() => child.kill("SIGKILL"), 5_000);
            child.once("exit", () => {
              clearTimeout(killer);
              done();
            });
            child.kill("SIGTERM");
          }),
      });
    });
    child.once("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`The test bridge exited with code ${code}`));
    });
  });
}

// Headless chromium with a fresh profile; resolves with { context, close }.
export async function launchBrowser() {
  const profile = await mkdtemp(path.join(tmpdir(), "installer-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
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
