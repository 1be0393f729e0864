// Addresses away from the page open in the system's browser through the
// window's opener. A machine may have no browser, or none the desktop knows:
// then a notice says so and offers the address to copy, so the click never
// ends in nothing.
import { useCallback, type ReactNode } from "react";

import { openUrl } from "../backEndCommands";
import { useNotifications } from "../kit/notifications";

export function useOpenOutside(): (url: string) => Promise<void> {
  const notifications = useNotifications();
  return useCallback(
    (url: string) =>
      openUrl(url).catch((error: unknown) => {
        // The program's log has the reason; the console keeps the page's side.
        console.warn("Failed to open an address:", error);
        notifications.show({ kind: "error", message: { key: "OutsideLink.OpenFailed" }, copyText: url });
      }),
    [notifications],
  );
}

// A link that opens in the system's browser. The address stays the link's
// own, so it reads and offers itself as one.
export function OutsideLink({ href, className, children }: { href: string; className?: string; children: ReactNode }) {
  const open = useOpenOutside();
  return (
    <a
      className={className}
      href={href}
      target="_blank"
      rel="noreferrer"
      onClick={(event) => {
        event.preventDefault();
        void open(href);
      }}
    >
      {children}
    </a>
  );
}
