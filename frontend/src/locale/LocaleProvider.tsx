import type { i18n } from "i18next";
import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from "react";
import { I18nextProvider } from "react-i18next";

import { createI18n, isSupportedLocale, loadLocaleTexts, type SupportedLocale } from "../i18n";
import { applyDocumentLocale } from "./documentLocale";
import { chooseStartupLocale, persistLocaleChoice } from "./localeChoice";

interface LocaleContextValue {
  locale: SupportedLocale;
  changeLocale: (pick: SupportedLocale) => Promise<void>;
}

const LocaleContext = createContext<LocaleContextValue | null>(null);

export function useLocale(): LocaleContextValue {
  const value = useContext(LocaleContext);
  if (!value) throw new Error("useLocale must be used within a LocaleProvider");
  return value;
}

interface Ready {
  instance: i18n;
  locale: SupportedLocale;
}

// Chooses the locale, loads its texts and only then shows its children.
// `chooseLocale` stands in for the start-up choice in tests.
export function LocaleProvider({
  children,
  chooseLocale = chooseStartupLocale,
}: {
  children: ReactNode;
  chooseLocale?: () => Promise<SupportedLocale>;
}) {
  const [ready, setReady] = useState<Ready | null>(null);

  useEffect(() => {
    let active = true;
    void (async () => {
      const locale = await chooseLocale();
      let instance: i18n;
      try {
        instance = await createI18n(locale);
      } catch (error) {
        // A locale chunk that cannot be fetched must not leave a blank page.
        console.error("Failed to change locale:", error);
        instance = await createI18n("en");
      }
      if (!active) return;
      const shown = isSupportedLocale(instance.language) ? instance.language : "en";
      applyDocumentLocale(instance, shown);
      setReady({ instance, locale: shown });
    })();
    return () => {
      active = false;
    };
  }, [chooseLocale]);

  const instance = ready?.instance;
  const changeLocale = useCallback(
    async (pick: SupportedLocale) => {
      if (!instance || pick === instance.language) return;
      try {
        await loadLocaleTexts(instance, pick);
        await instance.changeLanguage(pick);
      } catch (error) {
        console.error("Failed to change locale:", error);
        return;
      }
      applyDocumentLocale(instance, pick);
      setReady({ instance, locale: pick });
      await persistLocaleChoice(pick);
    },
    [instance],
  );

  const value = useMemo(() => (ready ? { locale: ready.locale, changeLocale } : null), [ready, changeLocale]);
  if (!ready || !value) return null;
  return (
    <I18nextProvider i18n={ready.instance}>
      <LocaleContext.Provider value={value}>{children}</LocaleContext.Provider>
    </I18nextProvider>
  );
}
