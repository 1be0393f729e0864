// What the page has to say, held as what to say rather than as the text
// said: a text of the page by its key and values, or a text from outside
// (a back end's error), so that it reads in the language of the moment when
// the operator switches while it is shown.
import { Fragment, type ReactNode } from "react";
import { useTranslation } from "react-i18next";

import { formatCount } from "../locale/numberFormat";
import { errorMessage } from "./errorMessage";
import { withParts } from "./TextWithParts";

export type Message = { key: string; values?: Readonly<Record<string, MessageValue>> } | { text: string };

// A value in a text of the page:
// - a string comes from outside the page's language (a file's name, a code,
//   an address, a version) and is shown isolated, in its own direction;
// - a list of such strings is joined as the language joins a list;
// - a number is written as the language writes figures, grouped when asked;
// - a message is a text of its own (the reason within a refusal).
export type MessageValue = string | readonly string[] | number | { grouped: number } | Message;

// The error's own text, from outside the page; the fallback when it has none.
export function messageOfError(error: unknown, fallback: Message): Message {
  const text = errorMessage(error);
  return text === null ? fallback : { text };
}

function isMessage(value: readonly string[] | Message): value is Message {
  return "key" in value || "text" in value;
}

type Translate = (key: string, values?: Record<string, unknown>) => string;

// Names from outside the page, each isolated (with `nameClass`, when
// given), joined as the language joins a list; `more`, a text of the page,
// ends the list when given ("and 3 more").
export function sayList(
  items: readonly string[],
  language: string,
  { nameClass, more }: { nameClass?: string; more?: string } = {},
): ReactNode[] {
  const all = more === undefined ? items : [...items, more];
  let element = 0;
  const parts = new Intl.ListFormat(language, { type: "conjunction" }).formatToParts(all);
  return parts.map((part, index) => {
    const isName = part.type === "element" && element++ < items.length;
    return isName ? (
      <bdi key={index} className={nameClass}>
        {part.value}
      </bdi>
    ) : (
      <Fragment key={index}>{part.value}</Fragment>
    );
  });
}

// Outside text is isolated, so that a right-to-left page neither reorders
// it nor lets it reorder the words around it; text of the page's own stays
// in the page's direction.
export function sayMessage(message: Message, t: Translate, language: string): ReactNode {
  if ("text" in message) return <bdi>{message.text}</bdi>;
  const values: Record<string, unknown> = {};
  const parts: Record<string, ReactNode> = {};
  for (const [name, value] of Object.entries(message.values ?? {})) {
    if (typeof value === "number") values[name] = value;
    else if (typeof value === "string") parts[name] = <bdi>{value}</bdi>;
    else if ("grouped" in value) values[name] = formatCount(value.grouped, language);
    else if (isMessage(value)) parts[name] = sayMessage(value, t, language);
    else parts[name] = sayList(value, language);
  }
  // Each part's placeholder is handed back as itself, to be split off.
  for (const name of Object.keys(parts)) values[name] = `{{${name}}}`;
  return withParts(t(message.key, values), parts);
}

export function MessageText({ message }: { message: Message }) {
  const { t, i18n } = useTranslation();
  return <>{sayMessage(message, t, i18n.language)}</>;
}
