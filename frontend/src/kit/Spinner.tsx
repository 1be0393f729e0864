import { useTranslation } from "react-i18next";

// `decorative` inside a control whose own state says it is busy.
export function Spinner({ size = "large", decorative = false }: { size?: "small" | "large"; decorative?: boolean }) {
  const { t } = useTranslation("ui-kit");
  if (decorative) return <span className={`spinner spinner--${size}`} aria-hidden="true" />;
  return <span className={`spinner spinner--${size}`} role="status" aria-label={t("Spinner.Loading")} />;
}
