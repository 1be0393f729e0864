// @vitest-environment node
// The lint rule that keeps outside text from being parsed as HTML, fed the
// forms that reach the HTML parser.
import { ESLint } from "eslint";
import { beforeAll, describe, expect, it } from "vitest";

// Run from the front end folder, as vitest does.
const eslint = new ESLint({ overrideConfigFile: "eslint.config.js" });

async function restricted(code: string): Promise<number> {
  const [result] = await eslint.lintText(code, { filePath: "src/sample.ts" });
  return result.messages.filter((message) => message.ruleId === "no-restricted-syntax").length;
}

describe("the HTML rendering rule", () => {
  // Loading the configuration and the TypeScript parser takes a while once.
  beforeAll(() => restricted(""), 60_000);

  it.each([
    'el.innerHTML = "<b>x</b>";',
    'el["innerHTML"] = "<b>x</b>";',
    'el["outerHTML"] = "<b>x</b>";',
    'el.insertAdjacentHTML("beforeend", "<b>x</b>");',
    'el.setHTMLUnsafe("<b>x</b>");',
    'document.createRange().createContextualFragment("<b>x</b>");',
    'document.write("<b>x</b>");',
    'document.writeln("<b>x</b>");',
    'el["setHTMLUnsafe"]("<b>x</b>");',
  ])("refuses %s", async (code) => {
    expect(await restricted(`declare const el: HTMLElement;\n${code}\n`)).toBe(1);
  });

  it.each(['el.textContent = "<b>x</b>";', "stream.write(chunk);", 'el.setAttribute("title", "x");'])(
    "allows %s",
    async (code) => {
      expect(await restricted(`declare const el: HTMLElement; declare const stream: WritableStreamDefaultWriter; declare const chunk: string;\n${code}\n`)).toBe(0);
    },
  );
});
