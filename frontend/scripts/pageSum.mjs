// The sum of everything a page is built from (its sources, static files, the
// locked packages and the build's settings; tests left out). scripts/build
// keeps it beside each page it builds, and the bundle check reads a built
// page only when its kept sum is this one.
//
//   node scripts/pageSum.mjs    prints the sum
import { createHash } from "node:crypto";
import { readdir, readFile } from "node:fs/promises";
import path from "node:path";

const frontend = path.resolve(import.meta.dirname, "..");
const inputs = ["src", "public", "index.html", "package-lock.json", "vite.config.ts", "tsconfig.json"];

async function filesUnder(input) {
  const full = path.join(frontend, input);
  let entries;
  try {
    entries = await readdir(full, { recursive: true, withFileTypes: true });
  } catch (error) {
    if (error.code === "ENOTDIR") return [input];
    if (error.code === "ENOENT") return [];
    throw error;
  }
  return entries
    .filter((entry) => entry.isFile() && !entry.name.includes(".test."))
    .map((entry) => path.relative(frontend, path.join(entry.parentPath, entry.name)));
}

export async function pageSum() {
  const files = (await Promise.all(inputs.map(filesUnder))).flat().sort();
  const sum = createHash("sha256");
  for (const file of files) {
    const content = createHash("sha256")
      .update(await readFile(path.join(frontend, file)))
      .digest("hex");
    // Each file's name beside its content's sum: a renamed file changes it.
    sum.update(`${content}  ${file}\n`);
  }
  return sum.digest("hex");
}

if (process.argv[1] === import.meta.filename) process.stdout.write(`${await pageSum()}\n`);
