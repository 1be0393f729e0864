// Texts of the page in two namespaces: "translations" (the wizard's own, the
// default) and "ui-kit" (the component kit's). English of both is built into
// the script; other locales are separate chunks loaded on demand.
import i18next, { type i18n } from "i18next";
import { initReactI18next } from "react-i18next";

import enTranslations from "./locales/en/translations.json";
import enKit from "./locales/en/ui-kit.json";

export const TEXT_NAMESPACES = ["translations", "ui-kit"] as const;
export type TextNamespace = (typeof TEXT_NAMESPACES)[number];

export const SUPPORTED_LOCALES = [
  "ach", "ar", "bg", "bn", "bs", "ckb", "cs", "da", "de", "de-CH", "el", "en", "en-GB", "es", "es-MX", "fi",
  "fr", "fr-CH", "he", "hi", "hr", "hu", "hy", "id", "it", "it-CH", "ja", "ka", "kk", "ko", "lt", "lv", "mk",
  "ms", "my", "nb", "nl", "pl", "pt", "pt-BR", "ro", "ru", "sm", "sq", "sr", "sv", "ta", "th", "to", "tr", "uk",
  "uz", "vi", "zh", "zh-Hant",
] as const;

type TextTable = Record<string, string>;

const localeFiles = import.meta.glob<{ default: TextTable }>("./locales/*/*.json");

// Registers the locale's text files that exist; a key they lack falls back
// to English.
export async function loadLocaleTexts(instance: i18n, locale: string): Promise<void> {
  await Promise.all(
    TEXT_NAMESPACES.map(async (namespace) => {
      if (instance.hasResourceBundle(locale, namespace)) return;
      const load = localeFiles[`./locales/${locale}/${namespace}.json`];
      if (!load) return;
      const texts = await load();
      instance.addResourceBundle(locale, namespace, texts.default, true, true);
    }),
  );
}

export async function createI18n(locale = "en"): Promise<i18n> {
  const instance = i18next.createInstance();
  await instance.use(initReactI18next).init({
    lng: locale,
    fallbackLng: "en",
    ns: [...TEXT_NAMESPACES],
    defaultNS: "translations",
    resources: { en: { translations: enTranslations, "ui-kit": enKit } },
    partialBundledLanguages: true,
    // Keys are "Component.Text": neither "." nor ":" separates anything.
    keySeparator: false,
    nsSeparator: false,
    // React escapes what it renders; escaping here would show entities.
    interpolation: { escapeValue: false },
    showSupportNotice: false,
  });
  if (locale !== "en") await loadLocaleTexts(instance, locale);
  return instance;
}
