import { useMemo } from "react";
import { useTranslation } from "react-i18next";

import { isSupportedLocale } from "../i18n";
import { languageOptions } from "./languageOptions";
import { useLocale } from "./LocaleProvider";

export function LanguageSelect() {
  const { t } = useTranslation();
  const { locale, changeLocale } = useLocale();
  const options = useMemo(() => languageOptions(locale), [locale]);
  return (
    <select
      className="language-select"
      aria-label={t("LanguageSelect.AriaLabel")}
      value={locale}
      onChange={(event) => {
        const pick = event.target.value;
        if (isSupportedLocale(pick)) void changeLocale(pick);
      }}
    >
      {options.map((option) => (
        // Each name in its own language and direction: "português (Brasil)"
        // keeps its closing parenthesis at its end in a right-to-left page.
        <option key={option.tag} value={option.tag} lang={option.tag} dir="auto">
          {option.label}
        </option>
      ))}
    </select>
  );
}
