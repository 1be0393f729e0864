// How long the configuration import takes to read, or to refuse, files an
// operator could hand it: the limits' hostile shapes up to the 1 MiB import
// limit, and large files that are still configurations. Each file is read by
// the page's own reader, bundled and minified as the page ships it, in a
// thread of its own started for that file (the page starts a worker per
// import, so the engine's compiler starts cold each time); beside the time,
// the size of that thread's heap after the reading.
//
//   node scripts/importBench.mjs [--against <git revision>] [--cap <seconds>]
//
// With --against, the reader of that revision reads the same files in the
// same run, in the column beside; a read that runs past the cap (default 30
// seconds) is stopped and shown as such. Run it by hand, never in CI.
import { execFileSync } from "node:child_process";
import { mkdir, mkdtemp, rm, symlink } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { parseArgs } from "node:util";
import { Worker } from "node:worker_threads";
import { build } from "vite";

const frontend = path.resolve(import.meta.dirname, "..");
const entry = "src/document/yamlDocument.ts";
const MiB = 1024 * 1024;

const { values: options } = parseArgs({
  options: { against: { type: "string" }, cap: { type: "string", default: "30" } },
});
const capSeconds = Number(options.cap);

function lines(count, line) {
  return Array.from({ length: count }, (_, index) => line(index)).join("\n") + "\n";
}

function configuration(machines) {
  return [
    "settings:",
    "  ssh: {user: ubuntu, private_key: {path: ~/.ssh/id_ed25519}}",
    "  global: {hostname: platform.example.com}",
    "infrastructure:",
    "  type: k8s_installation",
    "  kuberenetes_cluster:",
    "    control_plane_nodes:",
    lines(3, (index) => `      - {hostname: 10.0.0.${index + 1}, ssh_port: 22}`).trimEnd(),
    "    worker_nodes:",
    lines(
      machines,
      (index) => `      - hostname: 10.${(index >> 16) & 255}.${(index >> 8) & 255}.${index & 255}`,
    ).trimEnd(),
    "",
  ].join("\n");
}

// Each shape is cut to fit under the import limit where it grows with a count.
const files = [
  ["configuration, 50 machines", () => configuration(50)],
  ["configuration, 2,500 machines", () => configuration(2500)],
  ["block text of 1 MiB", () => `notes: |\n${lines(12_800, () => `  ${"x".repeat(78)}`)}`],
  ["comments, 1 MiB", () => lines(12_800, () => `# ${"c".repeat(78)}`) + "a: 1\n"],
  ["mapping, 40k keys", () => lines(40_000, (index) => `k${index}: 1`)],
  ["flow mapping, 100k keys", () => `{${Array.from({ length: 100_000 }, (_, index) => `${index}: 1`).join(", ")}}`],
  ["mapping, 3k keys, last repeated", () => lines(3_000, (index) => `k${index}: 1`) + "k0: 2\n"],
  ["flow list, 500k items", () => `[${Array(500_000).fill("a").join(",")}]`],
  [
    "99 aliases of an 8k list",
    () => `a: &a [${Array(8_000).fill("x").join(",")}]\nb: [${Array(99).fill("*a").join(", ")}]\n`,
  ],
  [
    "aliases nine levels deep",
    () =>
      lines(9, (level) =>
        level === 0
          ? "l0: &l0 [x, x, x, x, x, x, x, x, x, x]"
          : `l${level}: &l${level} [${Array(10)
              .fill(`*l${level - 1}`)
              .join(", ")}]`,
      ),
  ],
  ["300k aliases of a scalar", () => `a: &a x\nb: [${Array(300_000).fill("*a").join(",")}]\n`],
  ...[300, 3_000, 9_000].map((count) => [
    `key of ${count.toLocaleString("en")} aliases of 900 KB`,
    () => `a: &a ${"x".repeat(900_000)}\n? [${Array(count).fill("*a").join(", ")}]\n: 1\n`,
  ]),
  ["1k aliases of 900 KB", () => `a: &a ${"x".repeat(900_000)}\nb: [${Array(1_000).fill("*a").join(", ")}]\n`],
  [
    "900 KB key of 1k mappings",
    () => `a: &a ${"x".repeat(900_000)}\nb: [${Array(1_000).fill("{*a : 1}").join(", ")}]\n`,
  ],
  ["500k nested [", () => "[".repeat(500_000)],
  ["250k nested - (one line)", () => "- ".repeat(250_000) + "x\n"],
  ["250k documents", () => "---\n".repeat(250_000)],
];

// The reader of the given sources, bundled as the page bundles its worker.
async function bundle(root, outDir) {
  await build({
    root,
    configFile: false,
    logLevel: "silent",
    build: {
      outDir,
      emptyOutDir: true,
      minify: true,
      lib: { entry: path.join(root, entry), formats: ["es"], fileName: () => "reader.mjs" },
    },
  });
  return path.join(outDir, "reader.mjs");
}

// A revision's front-end sources, beside this tree's packages.
async function checkout(revision, work) {
  const folder = path.join(work, "revision");
  await mkdir(folder);
  const archive = execFileSync("git", ["archive", revision, "src"], { cwd: frontend, maxBuffer: 256 * MiB });
  execFileSync("tar", ["-x", "-C", folder], { input: archive });
  await symlink(path.join(frontend, "node_modules"), path.join(folder, "node_modules"));
  return folder;
}

const thread = `
  import { getHeapStatistics } from "node:v8";
  import { parentPort, workerData } from "node:worker_threads";
  const reader = await import(workerData.reader);
  parentPort.on("message", (text) => {
    const started = performance.now();
    let outcome;
    try {
      if (reader.readYamlDocument) {
        const reading = reader.readYamlDocument(text);
        outcome = reading.ok ? "read" : "refused: " + (reading.fault.kind === "reader" ? reading.fault.message : reading.fault.kind);
      } else {
        reader.parseSingleYamlDocument(text);
        outcome = "read";
      }
    } catch (error) {
      outcome = "refused: " + String(error?.message ?? error);
    }
    const ms = performance.now() - started;
    // The heap grows to what the reading held at its peak and is not given
    // back at once: its size after the reading is close to that peak.
    parentPort.postMessage({ outcome, ms, mb: getHeapStatistics().total_heap_size / 2 ** 20 });
  });
`;

function readIn(reader, text) {
  return new Promise((resolve) => {
    const worker = new Worker(thread, { eval: true, workerData: { reader: `file://${reader}` } });
    const cap = setTimeout(() => {
      void worker.terminate();
      resolve({ outcome: `stopped after ${capSeconds} s`, ms: Infinity, mb: NaN });
    }, capSeconds * 1000);
    worker.once("online", () => worker.postMessage(text));
    worker.once("message", (answer) => {
      clearTimeout(cap);
      void worker.terminate();
      resolve(answer);
    });
    worker.once("error", (error) => {
      clearTimeout(cap);
      resolve({ outcome: `failed: ${error.message.slice(0, 60)}`, ms: Infinity, mb: NaN });
    });
  });
}

const work = await mkdtemp(path.join(tmpdir(), "import-bench-"));
try {
  const readers = [["this tree", await bundle(frontend, path.join(work, "current"))]];
  if (options.against) {
    const root = await checkout(options.against, work);
    readers.push([options.against, await bundle(root, path.join(work, "against"))]);
  }
  const seconds = (ms) => (Number.isFinite(ms) ? (ms / 1000).toFixed(2) : "-");
  const cut = (text, width) => (text.length > width ? `${text.slice(0, width - 1)}…` : text.padEnd(width));
  process.stdout.write(
    `${"file".padEnd(34)} ${"KiB".padStart(6)}` +
      readers.map(([name]) => `  ${cut(name, 11).padStart(11)} s  heap MB  outcome${" ".repeat(33)}`).join("") +
      "\n",
  );
  const worst = readers.map(() => 0);
  const heaviest = readers.map(() => 0);
  for (const [name, make] of files) {
    const text = make();
    if (text.length > MiB) throw new Error(`${name}: ${text.length} bytes, over the import limit`);
    let row = `${name.padEnd(34)} ${(text.length / 1024).toFixed(0).padStart(6)}`;
    for (const [index, [, reader]] of readers.entries()) {
      const { outcome, ms, mb } = await readIn(reader, text);
      worst[index] = Math.max(worst[index], ms);
      heaviest[index] = Math.max(heaviest[index], Number.isFinite(mb) ? mb : Infinity);
      row += `  ${seconds(ms).padStart(13)}  ${(Number.isFinite(mb) ? mb.toFixed(0) : "-").padStart(7)}  ${cut(outcome, 40)}`;
    }
    process.stdout.write(`${row}\n`);
  }
  for (const [index, [name]] of readers.entries()) {
    const slowest = Number.isFinite(worst[index]) ? `${seconds(worst[index])} s` : `more than ${capSeconds} s`;
    process.stdout.write(`slowest read or refusal, ${name}: ${slowest} (goal: within 2 s)\n`);
    const largest = Number.isFinite(heaviest[index])
      ? `${heaviest[index].toFixed(0)} MB`
      : "not known (a read ended early)";
    process.stdout.write(`largest heap after a read, ${name}: ${largest} (goal: about 100 MB)\n`);
  }
} finally {
  await rm(work, { recursive: true, force: true });
}
