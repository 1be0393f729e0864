// What a test needs of the machine beyond the tree: outside programs (each
// line of tests/support/test_tools.txt names the package that brings one) and
// fixtures that scripts/build makes. Outside CI a test whose need is unmet is
// skipped and says why; in CI (CI=true, set by .ci/run) it fails with the same
// words, so that a machine missing a tool never passes as a green run that
// checked less.
import { existsSync, readFileSync } from "node:fs";
import path from "node:path";

const root = path.resolve(import.meta.dirname, "..", "..");
const toolsTable = path.join(root, "tests/support/test_tools.txt");

export const runningInCi = () => process.env.CI === "true";

// A file of the build tree: BUILD_DIR (relative to the tree or absolute),
// build by default.
export const buildPath = (file) => path.resolve(root, process.env.BUILD_DIR ?? "build", file);

// Why `program` is missing at `where` (a path, or PATH when absent), with the
// package that brings it; null when it is there.
export function missingProgram(program, where) {
  if (where && existsSync(where)) return null;
  const line = readFileSync(toolsTable, "utf8")
    .split("\n")
    .map((text) => text.trim().split(/\s+/))
    .find((fields) => fields[0] === program);
  const missing = where ? `${program} is not at ${where}` : `${program} is not on PATH`;
  if (!line || line.length < 2) return `${missing} (${toolsTable} does not say which package brings it)`;
  if (line[1] === "-") {
    return `${missing}: no Debian package brings it, so scripts/setup cannot install it; put its release binary at ${line[2] ?? "a folder on PATH"}`;
  }
  return `${missing}: install the Debian package ${line[1]} (scripts/setup --test does)`;
}

// The `skip` option for the tests that need all of `needs` (reasons, null for
// a need that is met): false when every need is met, the reasons outside CI.
// In CI an unmet need throws, which fails the test file with the reasons.
export function skipUnless(needs) {
  const unmet = needs.filter(Boolean);
  if (unmet.length === 0) return false;
  const reason = unmet.join("; ");
  if (runningInCi()) {
    throw new Error(
      `${reason} (in CI a test never skips for a missing tool or fixture; scripts/setup --test installs and checks the tools, scripts/build makes the fixtures)`,
    );
  }
  console.log(`# skipped: ${reason}`);
  return reason;
}
