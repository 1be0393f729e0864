import type { ReactNode } from "react";
import { useTranslation } from "react-i18next";

// An error map's value is a text key or a literal message (a back-end
// message, a fixed English sentence). A key shows its translation; anything
// else is outside text, shown unchanged and isolated in its own direction,
// so that a right-to-left page neither reorders it nor moves its full stop.
// Dots and colons are ordinary characters. Nothing (null) for no error.
export function useErrorText(): (text: string | undefined | null) => ReactNode {
  const { t, i18n } = useTranslation();
  return (text) => {
    if (!text) return null;
    return i18n.exists(text) ? t(text) : <bdi>{text}</bdi>;
  };
}

export function ErrorText({ text, id }: { text: string | undefined | null; id?: string }) {
  const shown = useErrorText()(text);
  if (!shown) return null;
  return (
    <p className="field-error" id={id} role="alert">
      {shown}
    </p>
  );
}
