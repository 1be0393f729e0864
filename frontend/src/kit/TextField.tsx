import { useId, type InputHTMLAttributes, type ReactNode } from "react";

import "./forms.css";

interface TextFieldProps extends Omit<InputHTMLAttributes<HTMLInputElement>, "onChange" | "value" | "id"> {
  label: string;
  value: string;
  onValueChange: (value: string) => void;
  hint?: string;
  // The text shown under the field, already translated; nothing when empty.
  error?: string;
  // Beside the input, such as a Browse button.
  action?: ReactNode;
}

// A labelled text input with its hint and its error under it, both tied to
// the input for assistive technology. Secrets take type "password": they are
// never shown as plain text.
export function TextField({ label, value, onValueChange, hint, error, action, className, ...input }: TextFieldProps) {
  const id = useId();
  const hintId = `${id}-hint`;
  const errorId = `${id}-error`;
  const describedBy = [hint ? hintId : "", error ? errorId : ""].filter(Boolean).join(" ");
  return (
    <div className={["field", className ?? ""].filter(Boolean).join(" ")}>
      <label className="field__label" htmlFor={id}>
        {label}
      </label>
      <div className="field__control">
        <input
          type="text"
          {...input}
          id={id}
          className="field__input"
          value={value}
          aria-invalid={error ? true : undefined}
          aria-describedby={describedBy || undefined}
          onChange={(event) => onValueChange(event.target.value)}
        />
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
