// Every locale's texts against English: the same keys in both namespaces
// (plural keys in the language's own categories), the same placeholders,
// and on the page no text that falls back to English.
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import i18next, { type InitOptions } from "i18next";
import { describe, expect, it, vi } from "vitest";

import { App } from "./App";
import { SUPPORTED_LOCALES, type SupportedLocale } from "./i18n";
import { setUpAppBackEnd } from "./testing/appBackEnd";

type TextTable = Record<string, string>;

const areaFiles = import.meta.glob<TextTable>("./locales/*/translations/*.json", { eager: true, import: "default" });
const kitFiles = import.meta.glob<TextTable>("./locales/*/ui-kit.json", { eager: true, import: "default" });

interface LocaleTables {
  areas: Record<string, TextTable>;
  translations: TextTable;
  kit: TextTable | undefined;
}

function tablesOf(locale: string): LocaleTables {
  const prefix = `./locales/${locale}/translations/`;
  const areas: Record<string, TextTable> = {};
  for (const [file, table] of Object.entries(areaFiles)) {
    if (file.startsWith(prefix)) areas[file.slice(prefix.length)] = table;
  }
  return {
    areas,
    translations: Object.assign({}, ...Object.values(areas)) as TextTable,
    kit: kitFiles[`./locales/${locale}/ui-kit.json`],
  };
}

// The i18n library picks a plural form by these categories; Acoli and
// Samoan have no plural rules in the runtime and use English's two.
const PLURAL_FALLBACK: Record<string, string[]> = { ach: ["one", "other"], sm: ["one", "other"] };

function pluralCategories(locale: string): string[] {
  return PLURAL_FALLBACK[locale] ?? new Intl.PluralRules(locale).resolvedOptions().pluralCategories;
}

const PLURAL_KEY = /^(.*)_(zero|one|two|few|many|other)$/;

// "{{name}}" placeholders and "<tag>" markup, sorted; duplicates kept.
function placeholdersOf(text: string): string[] {
  return [...text.matchAll(/\{\{\s*([^}]+?)\s*\}\}|<(\/?[\w-]+)\s*\/?>/g)]
    .map((match) => (match[1] !== undefined ? `{{${match[1]}}}` : `<${match[2]}>`))
    .sort();
}

// Problems of one namespace of a locale against English, each naming the key.
function namespaceProblems(english: TextTable, texts: TextTable, categories: string[]): string[] {
  const wanted = new Map<string, { text: string; countMayGo: boolean }>();
  for (const [key, text] of Object.entries(english)) {
    const plural = PLURAL_KEY.exec(key);
    if (!plural) {
      wanted.set(key, { text, countMayGo: false });
      continue;
    }
    // English writes "_one" and "_other"; its "_other" form is the one every
    // category is measured against.
    const other = english[`${plural[1]}_other`] ?? text;
    for (const category of categories) {
      // A language may say "one app" or "two apps" in words, without the number.
      wanted.set(`${plural[1]}_${category}`, { text: other, countMayGo: category !== "other" });
    }
  }
  const problems: string[] = [];
  for (const [key, { text, countMayGo }] of wanted) {
    const translated = texts[key];
    if (typeof translated !== "string" || translated.trim() === "") {
      problems.push(`missing ${key}`);
      continue;
    }
    const expected = placeholdersOf(text).filter((name) => !(countMayGo && name === "{{count}}"));
    const found = placeholdersOf(translated).filter((name) => !(countMayGo && name === "{{count}}"));
    if (expected.join(" ") !== found.join(" ")) {
      problems.push(`placeholders of ${key}: ${found.join(" ") || "none"} instead of ${expected.join(" ")}`);
    }
  }
  for (const key of Object.keys(texts)) {
    if (!wanted.has(key)) problems.push(`extra ${key}`);
  }
  return problems;
}

function localeProblems(locale: string): string[] {
  const english = tablesOf("en");
  const own = tablesOf(locale);
  const categories = pluralCategories(locale);
  const problems = [
    ...Object.keys(own.areas)
      .filter((area) => !(area in english.areas))
      .map((area) => `area file ${area} that English does not have`),
    ...namespaceProblems(english.translations, own.translations, categories).map((p) => `translations: ${p}`),
  ];
  if (!own.kit) problems.push("ui-kit: no ui-kit.json");
  else problems.push(...namespaceProblems(english.kit ?? {}, own.kit, categories).map((p) => `ui-kit: ${p}`));
  return problems;
}

describe("the locales' text files", () => {
  it("hold English's keys in both namespaces, each language's plural forms and English's placeholders", () => {
    const byLocale: Record<string, string[]> = {};
    for (const locale of SUPPORTED_LOCALES) {
      if (locale === "en") continue;
      const problems = localeProblems(locale);
      if (problems.length > 0) byLocale[locale] = problems;
    }
    expect(byLocale).toEqual({});
  });

  it("finds what a faulty locale gets wrong", () => {
    const english = {
      "A.Title": "Title",
      "A.Apps_one": "{{count}} app",
      "A.Apps_other": "{{count}} apps",
      "A.Of": "{{connected}} of {{total}}",
    };
    const arabic = ["zero", "one", "two", "few", "many", "other"];
    const complete = {
      "A.Title": "العنوان",
      "A.Apps_zero": "لا تطبيقات",
      "A.Apps_one": "تطبيق واحد",
      "A.Apps_two": "تطبيقان",
      "A.Apps_few": "{{count}} تطبيقات",
      "A.Apps_many": "{{count}} تطبيقًا",
      "A.Apps_other": "{{count}} تطبيق",
      "A.Of": "{{connected}} من {{total}}",
    };
    expect(namespaceProblems(english, complete, arabic)).toEqual([]);
    const withoutTwo: Record<string, string> = { ...complete };
    delete withoutTwo["A.Apps_two"];
    expect(
      namespaceProblems(
        english,
        {
          ...withoutTwo,
          "A.Apps_one": "",
          "A.Apps_other": "تطبيقات",
          "A.Of": "{{connected}} من {{totl}}",
          "A.Old": "x",
        },
        arabic,
      ),
    ).toEqual([
      "missing A.Apps_one",
      "missing A.Apps_two",
      "placeholders of A.Apps_other: none instead of {{count}}",
      "placeholders of A.Of: {{connected}} {{totl}} instead of {{connected}} {{total}}",
      "extra A.Old",
    ]);
    // English's own "_one" and "_other" are not enough where the language has more forms.
    expect(namespaceProblems(english, { ...english }, ["one", "two", "other"])).toEqual(["missing A.Apps_two"]);
    expect(placeholdersOf("Read the <link>{{ guide }}</link>")).toEqual(["</link>", "<link>", "{{guide}}"]);
  });
});

describe("the texts of the right-to-left languages", () => {
  it("isolate the file extensions they name left-to-right, so that the dot stays before each", () => {
    const rightToLeft = SUPPORTED_LOCALES.filter((locale) => i18next.createInstance().dir(locale) === "rtl");
    expect(rightToLeft).toEqual(expect.arrayContaining(["ar", "he", "ckb"]));
    const loose: string[] = [];
    for (const locale of rightToLeft) {
      for (const [key, text] of Object.entries(tablesOf(locale).translations)) {
        const outsideIsolates = text.replace(/\u2066[^\u2069]*\u2069/g, "");
        if (/\.ya?ml\b/i.test(outsideIsolates)) loose.push(`${locale} ${key}: ${text}`);
      }
    }
    expect(loose).toEqual([]);
  });
});

describe("switching the language on the first step", () => {
  setUpAppBackEnd();

  it("shows every locale's own texts, none of them English standing in for a missing key", async () => {
    // Without a fallback language a key the locale lacks is reported by the
    // library's missing-key hook instead of showing quietly in English (or
    // in the base language of a regional variant).
    const missing: string[] = [];
    const createInstance = i18next.createInstance.bind(i18next);
    vi.spyOn(i18next, "createInstance").mockImplementation((...args) => {
      const instance = createInstance(...args);
      const init = instance.init.bind(instance);
      instance.init = ((options: InitOptions) =>
        init({
          ...options,
          fallbackLng: false,
          load: "currentOnly",
          saveMissing: true,
          missingKeyHandler: (languages, namespace, key) => missing.push(`${languages.join(",")} ${namespace} ${key}`),
        })) as typeof instance.init;
      return instance;
    });

    render(<App />);
    await screen.findByRole("navigation");
    const failures: Record<string, string[]> = {};
    const others = SUPPORTED_LOCALES.filter((locale) => locale !== "en");
    for (const locale of [...others, "en" as SupportedLocale]) {
      missing.length = 0;
      await act(async () => fireEvent.change(screen.getByRole("combobox"), { target: { value: locale } }));
      await waitFor(() => expect(document.documentElement.lang).toBe(locale));
      const title =
        tablesOf(locale).translations["WelcomeStep.Title"] ?? tablesOf("en").translations["WelcomeStep.Title"];
      const problems = [...missing];
      const heading = screen.getByRole("heading", { level: 1 }).textContent;
      if (heading !== title) problems.push(`heading ${JSON.stringify(heading)}`);
      if (problems.length > 0) failures[locale] = problems;
    }
    expect(failures).toEqual({});
    expect(document.documentElement.dir).toBe("ltr");
  });
});
