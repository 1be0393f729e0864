// The HTTP transport to the test bridge (its paths, its token header and
// parameter, the hook for the tests' scripts) must not reach the page the
// program embeds; only the page built for the browser tests carries it.
// Both are read as built from the sources as they stand: the pages
// scripts/build left in dist/ and dist-test/ when the sum kept beside each is
// the sources' sum, otherwise pages built here, into folders of their own.
import assert from "node:assert/strict";
import { mkdtemp, readdir, readFile, rm, stat } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { build } from "vite";

import { pageSum } from "../scripts/pageSum.mjs";

const frontend = path.resolve(import.meta.dirname, "..");
const testOnly = [
  "/__bridge/invoke",
  "/__bridge/events",
  "X-Bridge-Token",
  "bridge-token",
  "__INSTALLER_TEST_BRIDGE__",
];

let work;
before(async () => {
  work = await mkdtemp(path.join(tmpdir(), "page-bundle-"));
});
after(async () => {
  await rm(work, { recursive: true, force: true });
});

// Where scripts/build puts each mode's page, and the stamp it keeps there.
const builtByScript = {
  production: { folder: "dist", stamp: ".page-built-from" },
  "test-bridge": { folder: "dist-test", stamp: ".test-page-built-from" },
};

// Each mode is found or built once, for every test that looks at it.
const built = new Map();
function buildPage(mode) {
  if (!built.has(mode)) built.set(mode, currentPage(mode));
  return built.get(mode);
}

let sourcesSum;

// A page built by hand after scripts/build (npm run build) is newer than the
// stamp, which then says nothing of it.
async function currentPage(mode) {
  const { folder, stamp } = builtByScript[mode];
  const page = path.join(frontend, folder);
  const stampFile = path.join(frontend, "node_modules", stamp);
  const [kept, stamped, written] = await Promise.all([
    readFile(stampFile, "utf8").catch(() => ""),
    stat(stampFile).catch(() => null),
    stat(path.join(page, "index.html")).catch(() => null),
  ]);
  const fromStamp = stamped && written && written.mtimeMs <= stamped.mtimeMs;
  sourcesSum ??= pageSum();
  if (fromStamp && kept.trim() === (await sourcesSum)) return page;
  return buildInto(mode);
}

async function buildInto(mode) {
  const outDir = path.join(work, mode);
  await build({
    root: frontend,
    configFile: path.join(frontend, "vite.config.ts"),
    mode,
    logLevel: "silent",
    build: { outDir, emptyOutDir: true },
  });
  return outDir;
}

// Every file's text, by its path under the folder.
async function bundleTexts(folder) {
  const texts = new Map();
  for (const entry of await readdir(folder, { recursive: true, withFileTypes: true })) {
    if (!entry.isFile()) continue;
    const file = path.join(entry.parentPath, entry.name);
    texts.set(path.relative(folder, file), await readFile(file, "latin1"));
  }
  return texts;
}

function occurrences(texts) {
  const found = [];
  for (const [file, text] of texts) {
    for (const needle of testOnly) {
      if (text.toLowerCase().includes(needle.toLowerCase())) found.push(`${file}: ${needle}`);
    }
  }
  return found;
}

test("the shipped page carries no trace of the test transport", async () => {
  const texts = await bundleTexts(await buildPage("production"));
  assert.ok(
    [...texts.keys()].some((file) => file.endsWith(".js")),
    "the shipped build has no script",
  );
  assert.deepEqual(occurrences(texts), []);
});

// The YAML library serves only the configuration import: the script the page
// starts with leaves it out, and the import's worker carries it.
test("the page starts without the YAML library", async () => {
  const texts = await bundleTexts(await buildPage("production"));
  const startup = /<script type="module"[^>]* src="\/([^"]+)"/.exec(texts.get("index.html") ?? "")?.[1];
  assert.ok(startup && texts.has(startup), "index.html names no start-up script");
  // The library's own node markers, which survive minification.
  const library = (text) => text.includes('Symbol.for("yaml.alias")');
  assert.equal(library(texts.get(startup)), false, `${startup} carries the YAML library`);
  const carriers = [...texts].filter(([, text]) => library(text)).map(([file]) => file);
  assert.deepEqual(
    carriers.map((file) => /^assets\/yamlWorker-/.test(file)),
    [true],
    `carried by ${carriers.join(", ")}`,
  );
});

test("the page for the browser tests carries the test transport", async () => {
  const found = occurrences(await bundleTexts(await buildPage("test-bridge")));
  for (const needle of ["/__bridge/invoke", "X-Bridge-Token"]) {
    assert.ok(
      found.some((line) => line.endsWith(`: ${needle}`)),
      `${needle} missing from the test page`,
    );
  }
});
