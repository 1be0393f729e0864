// Which supported locale a list of language tags asks for.
import { SUPPORTED_LOCALES, type SupportedLocale } from "../i18n";

const byLowerCase = new Map<string, SupportedLocale>(SUPPORTED_LOCALES.map((tag) => [tag.toLowerCase(), tag]));

// The tag itself, then the language and script of its likely-subtags
// expansion (zh-TW reads as zh-Hant), then the language alone (pt-PT reads
// as pt). A tag the runtime cannot expand is tried as it stands.
function candidates(tag: string): string[] {
  const found = [tag];
  try {
    const expanded = new Intl.Locale(tag).maximize();
    if (expanded.script) found.push(`${expanded.language}-${expanded.script}`);
    found.push(expanded.language);
  } catch {
    // not a well-formed tag: only the tag itself
  }
  return found;
}

// The first tag with a supported candidate decides, spelled as the list
// spells it; nothing supported gives English.
export function matchLocale(tags: readonly unknown[]): SupportedLocale {
  for (const tag of tags) {
    if (typeof tag !== "string" || tag === "") continue;
    for (const candidate of candidates(tag)) {
      const supported = byLowerCase.get(candidate.toLowerCase());
      if (supported) return supported;
    }
  }
  return "en";
}
