// The language selector's entries: each locale named in its own language.
import { SUPPORTED_LOCALES, type SupportedLocale } from "../i18n";

export interface LanguageOption {
  tag: SupportedLocale;
  label: string;
}

function languageOf(tag: string): string {
  try {
    return new Intl.Locale(tag).language;
  } catch {
    return tag;
  }
}

// The runtime answers in its default language when it has no names in the
// asked one; such an answer is not the language's own name.
function ownName(tag: string): string | undefined {
  try {
    const names = new Intl.DisplayNames([tag], { type: "language", fallback: "none" });
    if (languageOf(names.resolvedOptions().locale) !== languageOf(tag)) return undefined;
    return names.of(tag);
  } catch {
    return undefined;
  }
}

function englishName(tag: string): string | undefined {
  try {
    return new Intl.DisplayNames(["en"], { type: "language", fallback: "none" }).of(tag);
  } catch {
    return undefined;
  }
}

// Upper-cases the first character by the language's own rules (Turkish i
// becomes İ), leaving the rest as the name has it.
export function capitaliseFirst(name: string, tag: string): string {
  const [first, ...rest] = Array.from(name);
  if (first === undefined) return name;
  let upper: string;
  try {
    upper = first.toLocaleUpperCase(tag);
  } catch {
    upper = first.toUpperCase();
  }
  return upper + rest.join("");
}

export function languageLabel(tag: SupportedLocale): string {
  return capitaliseFirst(ownName(tag) || englishName(tag) || tag, tag);
}

// Sorted by the collation of the language the page is shown in.
export function languageOptions(currentLocale: string): LanguageOption[] {
  let collator: Intl.Collator;
  try {
    collator = new Intl.Collator(currentLocale);
  } catch {
    collator = new Intl.Collator("en");
  }
  return SUPPORTED_LOCALES.map((tag) => ({ tag, label: languageLabel(tag) })).sort((a, b) =>
    collator.compare(a.label, b.label),
  );
}
