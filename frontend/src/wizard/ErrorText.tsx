import { useTranslation } from "react-i18next";

// An error map's value is a text key or a literal message (a back-end
// message, a fixed English sentence). A key shows its translation, anything
// else shows unchanged; dots and colons are ordinary characters.
export function useErrorText(): (text: string | undefined | null) => string {
  const { t, i18n } = useTranslation();
  return (text) => {
    if (!text) return "";
    return i18n.exists(text) ? t(text) : text;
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
