// The wizard in right-to-left languages (Arabic, Hebrew) and in languages of long
// words (German, Finnish): the page mirrors for the former and nothing is cut
// off or pushed out of its box in any of them. Pictures of Welcome, Apps and
// Infrastructure go to test-results/screenshots/ for a person to look at.
import assert from "node:assert/strict";
import { readdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { launchBrowser, screenshot, screenshotWholeStep, startBridge } from "./harness.mjs";
import { openWizard as openWizardPage } from "./wizardPage.mjs";

let bridge;
let browser;

before(async () => {
  bridge = await startBridge();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await bridge?.stop();
});

// A locale's wizard texts, all areas merged.
function textsOf(locale) {
  const folder = path.join(import.meta.dirname, "..", "src", "locales", locale, "translations");
  return Object.assign(
    {},
    ...readdirSync(folder).map((file) => JSON.parse(readFileSync(path.join(folder, file), "utf8"))),
  );
}

const escapeRegExp = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

// Apps whose names and descriptions run long, one of them with an app
// depending on it, so the cards show their badges and nesting.
const modules = [
  {
    id: "11111111-1111-4111-8111-111111111111",
    namespace: "core",
    name: "Platform core",
    description: "Identity, routing and the shared services every other app builds on.",
    version: "1.0.0",
    system: true,
    resources: { cpu: 2, memory_mb: 4096, storage_mb: 10240 },
  },
  {
    id: "22222222-2222-4222-8222-222222222222",
    namespace: "observability",
    name: "Observability and alerting",
    description: "Metrics, logs and alert rules for the cluster and the installed apps.",
    version: "2.3.1",
    system: false,
    resources: { cpu: 0.5, memory_mb: 1536, storage_mb: 20480 },
  },
];

const answers = (locale) => ({
  get_system_locales: { value: [locale] },
  check_updates: { value: null },
  first_time_installation: { value: true },
  get_available_modules: { value: modules },
  get_installed_modules: { value: [] },
});

// Every visible element whose content is wider than its box (it spills out
// or is clipped, or a text is cut by an ellipsis), and every element that
// sticks out of the window at either side.
async function cutOffElements(page) {
  return page.evaluate(() => {
    const found = [];
    const describe = (element) => {
      const name = element.tagName.toLowerCase();
      const classes =
        typeof element.className === "string" && element.className
          ? `.${element.className.trim().split(/\s+/).join(".")}`
          : "";
      return `${name}${classes} "${(element.textContent || element.getAttribute("placeholder") || "").trim().slice(0, 60)}"`;
    };
    const windowWidth = document.documentElement.clientWidth;
    if (document.documentElement.scrollWidth > windowWidth + 1) {
      found.push(`the page is ${document.documentElement.scrollWidth}px wide in a ${windowWidth}px window`);
    }
    for (const element of document.body.querySelectorAll("*")) {
      const style = getComputedStyle(element);
      if (style.display === "none" || style.visibility === "hidden") continue;
      const box = element.getBoundingClientRect();
      if (box.width === 0 || box.height === 0) continue;
      // Inline boxes have no client width; their block holds their text.
      if (element.clientWidth > 0 && element.scrollWidth > element.clientWidth + 1) {
        found.push(`${describe(element)}: content ${element.scrollWidth}px in a ${element.clientWidth}px box`);
      }
      if (box.left < -1 || box.right > windowWidth + 1) {
        found.push(
          `${describe(element)}: from ${Math.round(box.left)}px to ${Math.round(box.right)}px of ${windowWidth}px`,
        );
      }
    }
    return found;
  });
}

async function expectNothingCutOff(page, where) {
  const found = await cutOffElements(page);
  assert.deepEqual(found, [], `cut off on ${where}:\n${found.join("\n")}`);
}

for (const { locale, direction } of [
  { locale: "ar", direction: "rtl" },
  { locale: "he", direction: "rtl" },
  { locale: "de", direction: "ltr" },
  { locale: "fi", direction: "ltr" },
]) {
  describe(`the wizard in ${locale}`, () => {
    test("shows Welcome, Apps and Infrastructure in its texts and direction, nothing cut off", async () => {
      const texts = textsOf(locale);
      const { page, problems } = await openWizardPage({
        context: browser.context,
        url: bridge.url,
        answers: answers(locale),
      });
      try {
        const step = (key) => page.getByRole("heading", { level: 1, name: texts[key], exact: true });
        await step("WelcomeStep.Title").waitFor();
        assert.equal(await page.evaluate(() => document.documentElement.lang), locale);
        assert.equal(await page.evaluate(() => document.documentElement.dir), direction);
        // The step bar stands at the start of the line: the right edge in Arabic.
        const bar = await page.locator(".wizard__steps").boundingBox();
        const content = await page.locator(".wizard__content").boundingBox();
        assert.equal(bar.x < content.x, direction === "ltr", `the step bar is on the wrong side in ${locale}`);
        await screenshot(page, `locale-${locale}-welcome`);
        await expectNothingCutOff(page, `Welcome in ${locale}`);

        const termsStart = texts["WelcomeStep.TermsAccept"].split("{{")[0].trim();
        await page.getByRole("checkbox", { name: new RegExp(`^${escapeRegExp(termsStart)}`) }).check();
        await page.getByRole("button", { name: texts["WizardFooter.Next"], exact: true }).click();
        await step("ModulesStep.Title").waitFor();
        await page.getByText("Observability and alerting").waitFor();
        await page.getByRole("checkbox", { name: /Observability and alerting/ }).check();
        // Figures with a fraction as the language writes them.
        if (locale === "de") await page.getByText("0,5 CPU, 1,5 GB, 20 GB").waitFor();
        await screenshotWholeStep(page, `locale-${locale}-apps`);
        await expectNothingCutOff(page, `Apps in ${locale}`);

        await page.getByRole("button", { name: texts["WizardFooter.Next"], exact: true }).click();
        await step("InfrastructureStep.Title").waitFor();
        await screenshotWholeStep(page, `locale-${locale}-infrastructure`);
        await expectNothingCutOff(page, `Infrastructure in ${locale}`);
        assert.deepEqual(problems, []);
      } finally {
        await page.close();
      }
    });
  });
}
