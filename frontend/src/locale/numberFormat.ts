// Figures as the interface language writes them: German writes 0,5 and
// 1.000, Swiss German 0.5 and 1’000.
const formats = new Map<string, Intl.NumberFormat>();

export function formatNumber(value: number, language: string): string {
  let format = formats.get(language);
  if (!format) {
    format = new Intl.NumberFormat(language);
    formats.set(language, format);
  }
  return format.format(value);
}
