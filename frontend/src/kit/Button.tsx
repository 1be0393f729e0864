import type { ButtonHTMLAttributes } from "react";

import { Spinner } from "./Spinner";

interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: "primary" | "secondary";
  // Shows a spinner and takes no clicks while the action it started runs.
  busy?: boolean;
}

export function Button({ variant = "secondary", busy = false, disabled, className, children, ...rest }: ButtonProps) {
  const classes = ["button", `button--${variant}`, busy ? "button--busy" : "", className ?? ""].filter(Boolean);
  return (
    <button
      type="button"
      {...rest}
      className={classes.join(" ")}
      disabled={disabled || busy}
      aria-busy={busy || undefined}
    >
      {busy && <Spinner size="small" decorative />}
      {children}
    </button>
  );
}
