// The locale the page starts in and the one choice it remembers.
import { getSystemLocales } from "../backEndCommands";
import { isSupportedLocale, type SupportedLocale } from "../i18n";
import { matchLocale } from "./localeMatching";

export const LOCALE_STORAGE_KEY = "installer.locale";

// The stored pick, only when it is exactly a supported tag; storage that
// cannot be read counts as no value.
export function readStoredLocale(): SupportedLocale | null {
  try {
    const stored = window.localStorage.getItem(LOCALE_STORAGE_KEY);
    return isSupportedLocale(stored) ? stored : null;
  } catch {
    return null;
  }
}

// The system's preferred languages, else the web view's.
export async function systemDerivedLocale(): Promise<SupportedLocale> {
  try {
    const system = await getSystemLocales();
    if (Array.isArray(system) && system.length > 0) return matchLocale(system);
  } catch (error) {
    console.warn("Failed to read system locales:", error);
  }
  return matchLocale(navigator.languages ?? [navigator.language]);
}

export async function chooseStartupLocale(): Promise<SupportedLocale> {
  return readStoredLocale() ?? (await systemDerivedLocale());
}

// Stores the pick only while it differs from what the system would choose.
export async function persistLocaleChoice(pick: SupportedLocale): Promise<void> {
  const system = await systemDerivedLocale();
  try {
    if (pick === system) window.localStorage.removeItem(LOCALE_STORAGE_KEY);
    else window.localStorage.setItem(LOCALE_STORAGE_KEY, pick);
  } catch (error) {
    console.warn("Failed to persist locale:", error);
  }
}
