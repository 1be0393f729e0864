// Figures as the interface language writes them: German writes 0,5 where
// English writes 0.5. Digits are never grouped ("1000 MB" stays one word in
// every language), and every digit a number has is written, as String()
// would, so that only the separator changes with the language.
const formats = new Map<string, Intl.NumberFormat>();

export function formatNumber(value: number, language: string): string {
  let format = formats.get(language);
  if (!format) {
    format = new Intl.NumberFormat(language, { useGrouping: false, maximumFractionDigits: 20 });
    formats.set(language, format);
  }
  return format.format(value);
}
