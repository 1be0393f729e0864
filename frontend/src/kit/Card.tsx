import { useId, type ReactNode } from "react";
import "./forms.css";

// A titled section of a step, with actions and a status at the end of its
// header.
export function Card({
  title,
  actions,
  children,
  className,
}: {
  title: string;
  actions?: ReactNode;
  children: ReactNode;
  className?: string;
}) {
  const titleId = useId();
  return (
    <section className={["card", className ?? ""].filter(Boolean).join(" ")} aria-labelledby={titleId}>
      <header className="card__header">
        <h2 id={titleId}>{title}</h2>
        {actions && <div className="card__actions">{actions}</div>}
      </header>
      <div className="card__body">{children}</div>
    </section>
  );
}

// A passed check in a card's header: a mark and a word, read out as the
// label.
export function CheckedMark({ text, label }: { text: string; label: string }) {
  return (
    <span className="checked-mark" role="status" aria-label={label}>
      <svg className="checked-mark__icon" viewBox="0 0 16 16" width="16" height="16" aria-hidden="true">
        <path d="M3.5 8.5l3 3 6-7" />
      </svg>
      {text}
    </span>
  );
}
