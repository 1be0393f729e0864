import js from "@eslint/js";
import reactHooks from "eslint-plugin-react-hooks";
import globals from "globals";
import tseslint from "typescript-eslint";

import noHtmlParsing from "./lint-rules/no-html-parsing.js";

export default tseslint.config(
  { ignores: ["dist", "dist-test", "node_modules", "test-results"] },
  {
    files: ["**/*.{ts,tsx}"],
    extends: [js.configs.recommended, ...tseslint.configs.recommended],
    languageOptions: { ecmaVersion: 2022, globals: globals.browser },
    plugins: { "react-hooks": reactHooks, html: { rules: { "no-html-parsing": noHtmlParsing } } },
    rules: {
      ...reactHooks.configs.recommended.rules,
      // Text from outside the page (module names, error texts, versions) is
      // rendered as text, never parsed as HTML.
      "html/no-html-parsing": "error",
      // The back end is called through its typed commands alone, so the
      // compiler checks every call's arguments.
      "no-restricted-imports": [
        "error",
        {
          patterns: [
            {
              group: ["**/bridge"],
              importNames: ["invoke"],
              message: "Call the back end through its typed function in backEndCommands.ts.",
            },
          ],
        },
      ],
    },
  },
  {
    files: ["src/backEndCommands.ts", "src/**/*.test.{ts,tsx}"],
    rules: { "no-restricted-imports": "off" },
  },
  {
    files: ["e2e/**/*.mjs", "checks/**/*.mjs", "scripts/**/*.mjs", "lint-rules/**/*.js"],
    extends: [js.configs.recommended],
    languageOptions: { ecmaVersion: 2022, globals: { ...globals.node, ...globals.browser } },
  },
);
