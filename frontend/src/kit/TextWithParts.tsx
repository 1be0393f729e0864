import { Fragment, type ReactNode } from "react";
import { useTranslation } from "react-i18next";

const PLACEHOLDER = /\{\{\s*([A-Za-z0-9_]+)\s*\}\}/g;

// Splits a text at its {{name}} placeholders and puts the given parts (links,
// buttons) in their places; the rest stays text, never markup.
export function withParts(text: string, parts: Readonly<Record<string, ReactNode>>): ReactNode[] {
  const nodes: ReactNode[] = [];
  let last = 0;
  for (const match of text.matchAll(PLACEHOLDER)) {
    const name = match[1];
    if (!(name in parts)) continue;
    if (match.index > last) nodes.push(text.slice(last, match.index));
    nodes.push(<Fragment key={`${name}-${match.index}`}>{parts[name]}</Fragment>);
    last = match.index + match[0].length;
  }
  if (last < text.length) nodes.push(text.slice(last));
  return nodes;
}

// A translated text whose placeholders are components.
export function TextWithParts({
  i18nKey,
  parts,
  values = {},
}: {
  i18nKey: string;
  parts: Readonly<Record<string, ReactNode>>;
  values?: Readonly<Record<string, string | number>>;
}) {
  const { t } = useTranslation();
  // Each part's placeholder is handed back as itself, to be split off below.
  const keep = Object.fromEntries(Object.keys(parts).map((name) => [name, `{{${name}}}`]));
  return <>{withParts(t(i18nKey, { ...values, ...keep }), parts)}</>;
}
