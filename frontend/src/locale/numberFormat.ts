// Figures as the interface language writes them: German writes 0,5 where
// English writes 0.5. Digits are never grouped ("1000 MB" stays one word in
// every language), and every digit a number has is written, as String()
// would, so that only the separator changes with the language.
const formats = new Map<string, Intl.NumberFormat>();
const groupedFormats = new Map<string, Intl.NumberFormat>();

function formatOf(cache: Map<string, Intl.NumberFormat>, language: string, useGrouping: boolean): Intl.NumberFormat {
  let format = cache.get(language);
  if (!format) {
    format = new Intl.NumberFormat(language, { useGrouping, maximumFractionDigits: 20 });
    cache.set(language, format);
  }
  return format;
}

export function formatNumber(value: number, language: string): string {
  return formatOf(formats, language, false).format(value);
}

// A count of many digits with no unit to carry it (a limit of a million
// characters) is read at a glance only with its digits grouped, as the
// language groups them: 1,048,576 in English, 1.048.576 in German.
export function formatCount(value: number, language: string): string {
  return formatOf(groupedFormats, language, true).format(value);
}
