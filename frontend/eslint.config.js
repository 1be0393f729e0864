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
    },
  },
  {
    files: ["e2e/**/*.mjs", "checks/**/*.mjs", "scripts/**/*.mjs", "lint-rules/**/*.js"],
    extends: [js.configs.recommended],
    languageOptions: { ecmaVersion: 2022, globals: { ...globals.node, ...globals.browser } },
  },
);
