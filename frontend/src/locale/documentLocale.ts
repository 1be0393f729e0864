import type { i18n } from "i18next";

// The document speaks the locale's language in its writing direction, so
// right-to-left locales mirror the layout.
export function applyDocumentLocale(instance: i18n, tag: string): void {
  document.documentElement.lang = tag;
  document.documentElement.dir = instance.dir(tag);
}
