import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";

// Two pages come out of one source: the shipped page (`vite build`, into
// dist/, embedded in the program) and the page for the browser tests
// (`vite build --mode test-bridge`, into dist-test/, served by the test
// bridge), which alone carries the HTTP transport to that bridge. The unit
// tests (mode "test") exercise both transports.
export default defineConfig(({ mode }) => {
  const testBridge = mode === "test-bridge" || mode === "test";
  return {
    plugins: [react()],
    base: "/",
    define: { __TEST_BRIDGE__: JSON.stringify(testBridge) },
    build: {
      outDir: mode === "test-bridge" ? "dist-test" : "dist",
      emptyOutDir: true,
      // Every file stays a file of its own: the program serves them from its
      // embedded store under a policy that allows only its own origin.
      assetsInlineLimit: 0,
      sourcemap: false,
      rollupOptions: {
        output: {
          // A locale's texts travel as two chunks, the wizard's and the kit's,
          // whatever the number of files they are written in.
          manualChunks(id: string) {
            const match = /\/src\/locales\/([^/]+)\/(translations|ui-kit)\b/.exec(id);
            if (match && match[1] !== "en") return `locale-${match[1]}-${match[2]}`;
            return undefined;
          },
        },
      },
    },
    test: {
      // A page's DOM for each file costs about a second of CPU: files that
      // test plain logic say `// @vitest-environment node` at their top.
      environment: "jsdom",
      // Each file still gets a fresh module graph and DOM, in a VM context of
      // its own inside a thread that serves file after file. A new thread a
      // file started a JavaScript engine cold each time, compiled jsdom,
      // React and the testing library again and counted the cores with
      // child processes (the pool's start-up): 217 CPU-s for the suites
      // against 129, measured side by side.
      pool: "vmThreads",
      // The suites run beside other builds and tests on a shared machine.
      testTimeout: 30_000,
      setupFiles: ["src/testing/setup.ts"],
      include: ["src/**/*.test.{ts,tsx}"],
    },
  };
});
