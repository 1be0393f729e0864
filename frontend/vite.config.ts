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
    },
    test: {
      environment: "jsdom",
      include: ["src/**/*.test.{ts,tsx}"],
    },
  };
});
