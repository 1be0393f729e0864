// @vitest-environment node
// The lint rule that keeps outside text from being parsed as HTML, fed the
// forms that reach the HTML parser, however the property or the document is
// named.
import { ESLint } from "eslint";
import { beforeAll, describe, expect, it } from "vitest";

// Run from the front end folder, as vitest does.
const eslint = new ESLint({ overrideConfigFile: "eslint.config.js" });

const declarations = [
  "declare const el: HTMLElement;",
  "declare const w: Window;",
  "declare const frame: HTMLIFrameElement;",
  "declare const stream: WritableStreamDefaultWriter;",
  "declare const chunk: string;",
  "declare const file: { write(text: string): void; document: { title: string } };",
].join(" ");

async function refusals(code: string, filePath = "src/sample.ts"): Promise<number> {
  const [result] = await eslint.lintText(`${declarations}\n${code}\n`, { filePath });
  const fatal = result.messages.filter((message) => message.fatal);
  expect(fatal).toEqual([]);
  return result.messages.filter((message) => message.ruleId === "html/no-html-parsing").length;
}

describe("the HTML rendering rule", () => {
  // Loading the configuration and the TypeScript parser takes a while once.
  beforeAll(() => refusals(""), 60_000);

  it.each([
    'el.innerHTML = "<b>x</b>";',
    'el.outerHTML += "<b>x</b>";',
    'el["innerHTML"] = "<b>x</b>";',
    'el["outerHTML"] = "<b>x</b>";',
    'el[`innerHTML`] = "<b>x</b>";',
    'const key = "innerHTML"; el[key] = "<b>x</b>";',
    '[el.innerHTML] = ["<b>x</b>"];',
    'Object.assign(el, { innerHTML: "<b>x</b>" });',
    'const innerHTML = "<b>x</b>"; Object.assign(el, { innerHTML });',
    'Object.assign(el, { ["outerHTML"]: "<b>x</b>" });',
    'Reflect.set(el, "innerHTML", "<b>x</b>");',
    'el.insertAdjacentHTML("beforeend", "<b>x</b>");',
    'el.setHTMLUnsafe("<b>x</b>");',
    'el["setHTMLUnsafe"]("<b>x</b>");',
    'document.createRange().createContextualFragment("<b>x</b>");',
    'document.write("<b>x</b>");',
    'document.writeln("<b>x</b>");',
    'document["write"]("<b>x</b>");',
    'document?.write("<b>x</b>");',
    'w.document.write("<b>x</b>");',
    'window.open()?.document.write("<b>x</b>");',
    'frame.contentDocument?.write("<b>x</b>");',
    'el.ownerDocument.write("<b>x</b>");',
    'const d = document; d.write("<b>x</b>");',
    'const d = document; const e = d; e.writeln("<b>x</b>");',
    'let d; d = w.document; d.write("<b>x</b>");',
    'function show(d: Document) { d.write("<b>x</b>"); }',
    'const d = w as unknown as Document; d.write("<b>x</b>");',
    'document.write.call(document, "<b>x</b>");',
    'const { write } = document; write("<b>x</b>");',
  ])("refuses %s", async (code) => {
    expect(await refusals(code)).toBe(1);
  });

  it("refuses React's raw HTML attribute", async () => {
    expect(
      await refusals('export const x = <div dangerouslySetInnerHTML={{ __html: "<b>x</b>" }} />;', "src/sample.tsx"),
    ).toBe(1);
  });

  it.each([
    'el.textContent = "<b>x</b>";',
    "stream.write(chunk);",
    'file.write("<b>x</b>");',
    'file.document.title = "x";',
    'const d = file; d.write("x");',
    'el.setAttribute("title", "x");',
    "const html = el.innerHTML; console.log(html);",
    'const key = "textContent"; el[key] = "<b>x</b>";',
    'Reflect.set(el, "title", "x");',
    'function show(document: { write(t: string): void }) { document.write("x"); }',
  ])("allows %s", async (code) => {
    expect(await refusals(code)).toBe(0);
  });
});
