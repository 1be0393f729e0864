// Runs the front end's checks side by side: the lint, the unit tests, the
// bundle check and the browser tests (three files at a time). The browser
// tests wait on chromium, the bridge and their peers much of the time, and
// the others use the cores in those pauses. Each check's output is held and
// shown whole when it ends; the run fails when any check fails.
import { spawn } from "node:child_process";
import path from "node:path";

const frontend = path.resolve(import.meta.dirname, "..");

// The package's own scripts, the longest first: it sets the pace, so it
// starts before the others take the cores.
const checks = ["test:browser", "test:unit", "lint", "test:bundle"];

const running = new Set();

function run(name) {
  const started = Date.now();
  // A process group of its own, so a stopped run takes the check's
  // children (chromium, the bridge) with it.
  const child = spawn("npm", ["run", "--silent", name], {
    cwd: frontend,
    detached: true,
    stdio: ["ignore", "pipe", "pipe"],
  });
  running.add(child);
  const output = [];
  child.stdout.on("data", (chunk) => output.push(chunk));
  child.stderr.on("data", (chunk) => output.push(chunk));
  return new Promise((resolve) => {
    const finish = (code, detail) => {
      running.delete(child);
      const seconds = ((Date.now() - started) / 1000).toFixed(0);
      const outcome = code === 0 ? "passed" : `FAILED (${detail})`;
      process.stdout.write(`\n=== ${name}: ${outcome} in ${seconds} s\n`);
      process.stdout.write(Buffer.concat(output));
      resolve({ name, ok: code === 0, seconds, outcome });
    };
    let finished = false;
    const finishOnce = (code, detail) => {
      if (finished) return;
      finished = true;
      finish(code, detail);
    };
    child.once("error", (error) => finishOnce(1, error.message));
    // The output is whole once the pipes close; a process the check left
    // behind may hold them open, which must not hold the run.
    child.once("exit", (code, signal) => {
      const detail = signal ? `signal ${signal}` : `exit code ${code}`;
      const grace = setTimeout(() => finishOnce(code ?? 1, detail), 10_000);
      child.once("close", () => {
        clearTimeout(grace);
        finishOnce(code ?? 1, detail);
      });
    });
  });
}

function stopAll(signal) {
  for (const child of running) {
    try {
      process.kill(-child.pid, "SIGTERM");
    } catch {
      // It has ended already.
    }
  }
  process.exit(signal === "SIGINT" ? 130 : 143);
}
process.once("SIGINT", () => stopAll("SIGINT"));
process.once("SIGTERM", () => stopAll("SIGTERM"));

const results = await Promise.all(checks.map(run));
process.stdout.write("\n");
for (const result of results) process.stdout.write(`${result.name}: ${result.outcome}, ${result.seconds} s\n`);
process.exitCode = results.every((result) => result.ok) ? 0 : 1;
