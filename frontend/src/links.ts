// Addresses of the maker's pages that the wizard links to. They open in the
// system's browser (the window hands every link with a target of its own to
// the system's opener).
export const WEB_SITE = "https://www.vantorel.com";
export const INSTALLATION_GUIDE_URL = "https://docs.vantorel.com/installer/installation-guide";

// The locales whose terms and privacy pages exist in their own language, with
// the path segment of their variant; every other locale gets the English
// pages.
const LEGAL_PAGE_SEGMENTS: ReadonlyMap<string, string> = new Map([
  ["de", "/de"],
  ["de-ch", "/de-ch"],
  ["fr", "/fr"],
  ["es", "/es"],
  ["it", "/it"],
  ["tr", "/tr"],
  ["uk", "/ua"],
]);

export function legalPageSegment(locale: string): string {
  return LEGAL_PAGE_SEGMENTS.get(locale.toLowerCase()) ?? "";
}

export function termsOfUseUrl(locale: string): string {
  return `${WEB_SITE}${legalPageSegment(locale)}/terms-of-use`;
}

export function privacyNoticeUrl(locale: string): string {
  return `${WEB_SITE}${legalPageSegment(locale)}/privacy-notice`;
}

// How to collect the installer's logs when an installation fails.
export const TROUBLESHOOTING_GUIDE_URL = "https://docs.vantorel.com/installer/troubleshooting";
