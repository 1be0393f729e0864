// Real peers of the back end for the browser tests: the SMTP server of the
// tests tree, machines reached over SSH (throwaway sshd servers, through
// the ssh_machines program of the build) and a whole install world.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";

import { buildPath } from "./requirements.mjs";

const root = path.resolve(import.meta.dirname, "..", "..");

// Starts the child and resolves with it and the first stdout line that
// `match` accepts; rejects when it exits first or says nothing in time.
function startChild(program, args, { match, env = process.env, what, stdin = "ignore" }) {
  const child = spawn(program, args, { env, stdio: [stdin, "pipe", "inherit"] });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      child.kill("SIGKILL");
      reject(new Error(`${what} did not start within 60 seconds`));
    }, 60_000);
    let buffered = "";
    child.stdout.setEncoding("utf8");
    child.stdout.on("data", (chunk) => {
      buffered += chunk;
      for (const line of buffered.split("\n").slice(0, -1)) {
        const found = match(line);
        if (found === undefined) continue;
        clearTimeout(timer);
        child.removeAllListeners("exit");
        resolve({ child, found });
        return;
      }
    });
    child.once("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`${what} exited with code ${code} at start`));
    });
  });
}

// Resolves once the child has exited; `end` asks it to.
function stopChild(child, end, limitMs) {
  return new Promise((done) => {
    if (child.exitCode !== null || child.signalCode !== null) return done();
    const killer = setTimeout(() => child.kill("SIGKILL"), limitMs);
    child.once("exit", () => {
      clearTimeout(killer);
      done();
    });
    end();
  });
}

// The SMTP server on 127.0.0.1, plain (no TLS): resolves with
// { port, stop }. With `user` it offers AUTH over the plain connection,
// with `password` taken from its environment.
export async function startSmtpServer({ user, password = "" } = {}) {
  const folder = await mkdtemp(path.join(tmpdir(), "e2e-smtp-"));
  const script = path.join(root, "tests/support/smtp_server.py");
  const args = [script, "--mode", "plain", "--events", path.join(folder, "events.jsonl")];
  if (user) args.push("--user", user);
  const { child, found } = await startChild("/usr/bin/python3", args, {
    match: (line) => /^listening (\d+)$/.exec(line)?.[1],
    what: "The SMTP server",
    env: { ...process.env, SMTP_TEST_PASSWORD: password },
  });
  return {
    port: Number(found),
    stop: async () => {
      await stopChild(child, () => child.kill("SIGTERM"), 5_000);
      await rm(folder, { recursive: true, force: true });
    },
  };
}

// Loopback machines sharing one port and one key (the build's ssh_machines
// tool): resolves with what the tool printed ({ port, user, private_key,
// addresses, closed_address }) and a stop. With `port80Seconds` they may
// also serve an HTTP-01 token on port 80 (root only); stopping then waits
// for a listener loop of that lifetime to end.
export async function startSshMachines(count, { port80Seconds } = {}) {
  const tool = buildPath("tests/ssh_machines");
  if (!existsSync(tool)) throw new Error(`The machines tool is not built (looked for ${tool}); run scripts/build`);
  const args = [String(count)];
  if (port80Seconds) args.push("--port-80", String(port80Seconds));
  const { child, found } = await startChild(tool, args, {
    match: (line) => (line.startsWith("{") ? JSON.parse(line) : undefined),
    what: "The SSH machines",
    stdin: "pipe",
  });
  return {
    ...found,
    // Closing its input is how it stops the servers.
    stop: () => stopChild(child, () => child.stdin.end(), ((port80Seconds ?? 0) + 30) * 1000),
  };
}

export function installWorldBinary() {
  return buildPath("tests/install_world");
}

// An install world (the machines, tools, cluster and catalog of a whole
// installation, with a stand-in data lake; tests/tools/install_world.cpp):
// resolves with what it reported ({ environment, removed_environment, user,
// port, private_key, control_plane, workers, module_ids }) and
// `command(line)`, which answers with the tool's one-line reply, `fault(name,
// on)`, `telemetry()` (the bodies posted so far) and `stop`.
export async function startInstallWorld({ modules = 2 } = {}) {
  const child = spawn(installWorldBinary(), ["--modules", String(modules)], { stdio: ["pipe", "pipe", "inherit"] });
  const lines = [];
  const waiting = [];
  let buffered = "";
  child.stdout.setEncoding("utf8");
  child.stdout.on("data", (chunk) => {
    buffered += chunk;
    const parts = buffered.split("\n");
    buffered = parts.pop();
    for (const line of parts) {
      const next = waiting.shift();
      if (next) next.resolve(line);
      else lines.push(line);
    }
  });
  const exited = new Promise((resolve) => child.once("exit", resolve));
  const nextLine = (limitMs) =>
    new Promise((resolve, reject) => {
      if (lines.length > 0) return resolve(lines.shift());
      const timer = setTimeout(() => reject(new Error("The install world did not answer in time")), limitMs);
      const entry = {
        resolve: (line) => {
          clearTimeout(timer);
          resolve(line);
        },
      };
      waiting.push(entry);
      exited.then((code) => {
        clearTimeout(timer);
        reject(new Error(`The install world exited with code ${code}`));
      });
    });
  let ready;
  try {
    ready = JSON.parse(await nextLine(120_000));
  } catch (error) {
    child.kill("SIGKILL");
    throw error;
  }
  const command = async (line) => {
    child.stdin.write(`${line}\n`);
    return nextLine(30_000);
  };
  return {
    ...ready,
    command,
    fault: async (name, on) => assert.equal(await command(`fault ${name} ${on ? "on" : "off"}`), "ok"),
    telemetry: async () => JSON.parse(await command("telemetry")),
    // Closing its input is how it stops; it then ends what the installer left.
    stop: () => stopChild(child, () => child.stdin.end(), 30_000),
  };
}
