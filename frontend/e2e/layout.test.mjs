// What a person sees of long outside texts and of a narrow window, in
// chromium against the real back end through the test bridge: each step's
// content stays inside its column, markup from the catalog shows as text,
// labels and sizes never break inside a word. The catalog, the machine probe
// and the Configuration step's checks are stood in for.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { launchBrowser, screenshot, startBridge } from "./harness.mjs";
import {
  clickNext,
  configurationChecksPass,
  fillConfiguration,
  fillInfrastructure,
  openWizard,
  standInInfrastructureAnswers,
  standInMachines,
  waitForStartup,
} from "./wizardPage.mjs";

const DEFAULT_SIZE = { width: 1200, height: 650 };
const NARROW_SIZE = { width: 800, height: 500 };

const markupName = "<img src=x onerror=alert(1)><b>Core</b>";
const longVersion = `2.0.0-${"x".repeat(300)}`;
const longSmtpHost = `smtp.${"s".repeat(150)}.example.test`;

const catalog = [
  {
    id: "11111111-1111-4111-8111-111111111111",
    namespace: "core",
    name: markupName,
    description: "<script>alert(2)</script>",
    version: "1.0.0",
    system: true,
    resources: { cpu: 0.5, memory_mb: 10240, storage_mb: 1100 },
  },
  {
    id: "22222222-2222-4222-8222-222222222222",
    namespace: "monitoring",
    name: `Monitoring ${"W".repeat(80)}`,
    description: "Metrics and alerts",
    version: longVersion,
    system: true,
    resources: { cpu: 2, memory_mb: 2048, storage_mb: 20480 },
  },
];

const answers = {
  first_time_installation: { value: true },
  get_available_modules: { value: catalog },
  get_installed_modules: { value: [] },
  ...standInInfrastructureAnswers,
  ...configurationChecksPass,
};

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

async function openOnApps(viewport) {
  const { page, problems } = await openWizard({ context: browser.context, url: bridge.url, answers });
  await page.setViewportSize(viewport);
  await waitForStartup(page);
  await page.getByRole("checkbox", { name: /I accept the/ }).check();
  await clickNext(page);
  await page.getByRole("heading", { level: 1, name: "Select Apps" }).waitFor();
  return { page, problems };
}

const box = (locator) => locator.boundingBox();

// Pairs of neighbouring letters of one word that the page put on different
// lines, over the text of the first element `selector` matches in `scope`.
function brokenWords(scope, selector) {
  return scope
    .locator(selector)
    .first()
    .evaluate((element) => {
      const letters = [];
      const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        for (let index = 0; index < node.data.length; index += 1) {
          const range = document.createRange();
          range.setStart(node, index);
          range.setEnd(node, index + 1);
          letters.push({ letter: node.data[index], top: Math.round(range.getBoundingClientRect().top) });
        }
      }
      const broken = [];
      for (let index = 1; index < letters.length; index += 1) {
        const [before, here] = [letters[index - 1], letters[index]];
        if (/\s/.test(before.letter) || /\s/.test(here.letter)) continue;
        if (before.top !== here.top) broken.push(`${before.letter}|${here.letter}`);
      }
      return broken;
    });
}

describe("layout", () => {
  test("a narrow window puts the summary below the form, which keeps the width of the step", async () => {
    for (const [viewport, beside] of [
      [DEFAULT_SIZE, true],
      [NARROW_SIZE, false],
    ]) {
      const { page } = await openOnApps(viewport);
      const form = await box(page.locator(".with-summary__main"));
      const summary = await box(page.locator(".with-summary__side"));
      const step = await box(page.locator(".wizard__step"));
      if (beside) {
        assert.ok(summary.x >= form.x + form.width, "the summary stands beside the form");
      } else {
        assert.ok(summary.y >= form.y + form.height, "the summary comes below the form");
        assert.ok(form.width >= step.width - 100, `the form is ${form.width} of ${step.width} pixels wide`);
      }
      // The header's action stays inside the form's column.
      const action = await box(page.getByRole("button", { name: "Import Config" }));
      assert.ok(action.x + action.width <= form.x + form.width + 1, "Import Config leaves its column");
      await screenshot(page, `layout-apps-${viewport.width}`);
      await page.close();
    }
  });

  test("catalog texts show as text and stay inside their cards", async () => {
    const { page, problems } = await openOnApps(DEFAULT_SIZE);
    const cards = page.locator(".module-card");
    assert.equal(await cards.count(), 2);
    assert.equal(await cards.first().locator(".module-choice__name").innerText(), markupName);
    assert.equal(await page.locator(".wizard__step img, .wizard__step b, .wizard__step script").count(), 0);
    for (const card of await cards.all()) {
      const overflow = await card.evaluate((element) => element.scrollWidth - element.clientWidth);
      assert.ok(overflow <= 0, `a card's content runs ${overflow} pixels past its edge`);
    }
    assert.deepEqual(problems, []);
    await page.close();
  });

  test("a key path too long for its field shows its end, and the whole path on hover", async () => {
    const { page, problems } = await openOnApps(DEFAULT_SIZE);
    await clickNext(page);
    await page.getByRole("heading", { level: 1, name: "Infrastructure" }).waitFor();
    const keyPath = `/home/operator/${"projects/".repeat(6)}cluster-a/.ssh/id_ed25519`;
    await fillInfrastructure(page, { user: "ubuntu", keyPath });
    const field = page.getByLabel("Private key path", { exact: true });
    await page.getByLabel("SSH user", { exact: true }).focus();
    // What the field shows of the path, and whether all of that is in sight.
    const shown = () =>
      field.evaluate((input) => {
        const copy = input.parentElement.querySelector(".field__end");
        return {
          copy: getComputedStyle(copy).visibility,
          input: getComputedStyle(input).color,
          text: copy.textContent,
          fits: copy.scrollWidth <= copy.clientWidth,
        };
      });
    const { text, ...look } = await shown();
    assert.deepEqual(look, { copy: "visible", input: "rgba(0, 0, 0, 0)", fits: true });
    assert.match(text, /^….*\/id_ed25519$/);
    assert.ok(keyPath.endsWith(text.slice(1)), `${text} is not the path's end`);
    assert.equal(await field.getAttribute("title"), keyPath);
    await screenshot(page, "layout-long-key-path");
    await field.focus();
    const editing = await shown();
    assert.equal(editing.copy, "hidden");
    assert.notEqual(editing.input, "rgba(0, 0, 0, 0)");
    assert.deepEqual(problems, []);
    await page.close();
  });

  test("labels beside long values and the Review step's sizes never break inside a word", async () => {
    const { page, problems } = await openOnApps(DEFAULT_SIZE);
    await clickNext(page);
    await page.getByRole("heading", { level: 1, name: "Infrastructure" }).waitFor();
    await fillInfrastructure(page, { user: "ubuntu", keyPath: "/keys/id", ...standInMachines });
    await clickNext(page);
    await page.getByRole("heading", { level: 1, name: "Configuration" }).waitFor();
    await fillConfiguration(page);
    await page.getByLabel("SMTP host", { exact: true }).fill(longSmtpHost);
    const summaryRows = page.locator(".summary-panel__configuration .summary-panel__row");
    assert.deepEqual(await brokenWords(summaryRows.filter({ hasText: "SMTP server" }), "dt"), []);

    await clickNext(page);
    await page.getByRole("heading", { level: 1, name: "Review & Install" }).waitFor();
    assert.deepEqual(
      await brokenWords(page.locator(".review-rows li").filter({ hasText: "SMTP host" }), ".status-row__text"),
      [],
    );
    const sizeCells = page.locator(".apps-table tr > td:nth-child(n + 3)");
    assert.equal(await sizeCells.count(), 9);
    for (const cell of await sizeCells.all()) {
      const text = await cell.innerText();
      const lines = await cell.evaluate((element) => {
        const range = document.createRange();
        range.selectNodeContents(element);
        return new Set(Array.from(range.getClientRects(), (rect) => Math.round(rect.top))).size;
      });
      assert.equal(lines, 1, `"${text}" spreads over ${lines} lines`);
    }
    assert.deepEqual(problems, []);
    await screenshot(page, "layout-review-long-values");
    await page.close();
  });
});
