import { useId, type InputHTMLAttributes, type ReactNode } from "react";

import "./forms.css";
import { TextEnd } from "./TextEnd";

interface TextFieldProps extends Omit<InputHTMLAttributes<HTMLInputElement>, "onChange" | "value" | "id"> {
  label: string;
  value: string;
  onValueChange: (value: string) => void;
  hint?: string;
  // The text shown under the field, already translated; nothing when empty.
  error?: ReactNode;
  // Beside the input, such as a Browse button.
  action?: ReactNode;
  // For a text whose end says most (a file's path): while the field is not
  // being edited, a text too long for it shows its end after an ellipsis,
  // and the whole text is the field's tooltip.
  showEnd?: boolean;
}

// A labelled text input with its hint and its error under it, both tied to
// the input for assistive technology. Secrets take type "password": they are
// never shown as plain text.
export function TextField({
  label,
  value,
  onValueChange,
  hint,
  error,
  action,
  showEnd = false,
  className,
  ...input
}: TextFieldProps) {
  const id = useId();
  const hintId = `${id}-hint`;
  const errorId = `${id}-error`;
  const describedBy = [hint ? hintId : "", error ? errorId : ""].filter(Boolean).join(" ");
  const field = (
    <input
      type="text"
      {...input}
      id={id}
      className="field__input"
      value={value}
      title={showEnd && value ? value : input.title}
      aria-invalid={error ? true : undefined}
      aria-describedby={describedBy || undefined}
      onChange={(event) => onValueChange(event.target.value)}
    />
  );
  return (
    <div className={["field", className ?? ""].filter(Boolean).join(" ")}>
      <label className="field__label" htmlFor={id}>
        {label}
      </label>
      <div className="field__control">
        {showEnd ? (
          <div className="field__end-shown">
            {field}
            <TextEnd className="field__end" text={value} />
          </div>
        ) : (
          field
        )}
        {action}
      </div>
      {hint && (
        <p className="field__hint" id={hintId}>
          {hint}
        </p>
      )}
      {error && (
        <p className="field-error" id={errorId} role="alert">
          {error}
        </p>
      )}
    </div>
  );
}
