// Texts of the page in two namespaces: "translations" (the wizard's own, the
// default) and "ui-kit" (the component kit's). English of both is built into
// the script; other locales are separate chunks loaded on demand, one per
// locale and namespace (vite.config.ts groups the files).
//
// A locale's "translations" are split into one file per area of the wizard
// (locales/<tag>/translations/<area>.json: shell, common, and one per step),
// so the steps' texts are written and merged apart; the files of one locale
// form one namespace.
import i18next, { type FormatterModule, type i18n } from "i18next";
import { initReactI18next } from "react-i18next";

import { formatNumber } from "./locale/numberFormat";
import enKit from "./locales/en/ui-kit.json";

export const TEXT_NAMESPACES = ["translations", "ui-kit"] as const;
export type TextNamespace = (typeof TEXT_NAMESPACES)[number];

export const SUPPORTED_LOCALES = [
  "ach",
  "ar",
  "bg",
  "bn",
  "bs",
  "ckb",
  "cs",
  "da",
  "de",
  "de-CH",
  "el",
  "en",
  "en-GB",
  "es",
  "es-MX",
  "fi",
  "fr",
  "fr-CH",
  "he",
  "hi",
  "hr",
  "hu",
  "hy",
  "id",
  "it",
  "it-CH",
  "ja",
  "ka",
  "kk",
  "ko",
  "lt",
  "lv",
  "mk",
  "ms",
  "my",
  "nb",
  "nl",
  "pl",
  "pt",
  "pt-BR",
  "ro",
  "ru",
  "sm",
  "sq",
  "sr",
  "sv",
  "ta",
  "th",
  "to",
  "tr",
  "uk",
  "uz",
  "vi",
  "zh",
  "zh-Hant",
] as const;
export type SupportedLocale = (typeof SUPPORTED_LOCALES)[number];

export function isSupportedLocale(tag: unknown): tag is SupportedLocale {
  return typeof tag === "string" && (SUPPORTED_LOCALES as readonly string[]).includes(tag);
}

type TextTable = Record<string, string>;

const englishAreas = import.meta.glob<TextTable>("./locales/en/translations/*.json", {
  eager: true,
  import: "default",
});
const localeFiles = import.meta.glob<TextTable>(
  ["./locales/*/translations/*.json", "./locales/*/ui-kit.json", "!./locales/en/**"],
  { import: "default" },
);

function mergeAreas(areas: Iterable<TextTable>): TextTable {
  const merged: TextTable = {};
  for (const area of areas) Object.assign(merged, area);
  return merged;
}

export const ENGLISH_TRANSLATIONS: Readonly<TextTable> = mergeAreas(Object.values(englishAreas));

function filesOf(locale: string, namespace: TextNamespace): (() => Promise<TextTable>)[] {
  if (namespace === "ui-kit") {
    const load = localeFiles[`./locales/${locale}/ui-kit.json`];
    return load ? [load] : [];
  }
  const prefix = `./locales/${locale}/translations/`;
  return Object.entries(localeFiles)
    .filter(([path]) => path.startsWith(prefix))
    .map(([, load]) => load);
}

// Registers the locale's text files that exist, both namespaces at once; a
// key they lack falls back to English.
export async function loadLocaleTexts(instance: i18n, locale: string): Promise<void> {
  if (locale === "en") return;
  await Promise.all(
    TEXT_NAMESPACES.map(async (namespace) => {
      if (instance.hasResourceBundle(locale, namespace)) return;
      const tables = await Promise.all(filesOf(locale, namespace).map((load) => load()));
      instance.addResourceBundle(locale, namespace, mergeAreas(tables), true, true);
    }),
  );
}

// Every number a text takes in (counts, cores, positions, limits) is
// written as the text's language writes it; other values pass as they are
// (the library still tells a missing one).
const languageNumbers: FormatterModule = {
  type: "formatter",
  init: () => {},
  add: () => {},
  addCached: () => {},
  format: (value: unknown, _format, language) =>
    typeof value === "number" && language ? formatNumber(value, language) : (value as string),
};

export async function createI18n(locale = "en"): Promise<i18n> {
  const instance = i18next.createInstance();
  await instance
    .use(initReactI18next)
    .use(languageNumbers)
    .init({
      lng: locale,
      fallbackLng: "en",
      ns: [...TEXT_NAMESPACES],
      defaultNS: "translations",
      resources: { en: { translations: { ...ENGLISH_TRANSLATIONS }, "ui-kit": enKit } },
      partialBundledLanguages: true,
      // Keys are "Component.Text": neither "." nor ":" separates anything.
      keySeparator: false,
      nsSeparator: false,
      // React escapes what it renders; escaping here would show entities.
      interpolation: { escapeValue: false, alwaysFormat: true },
      showSupportNotice: false,
    });
  await loadLocaleTexts(instance, locale);
  return instance;
}
