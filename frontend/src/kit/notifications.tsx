// Notifications of the kit: info, success and error, shown for 2.5 seconds
// unless persistent, with an optional close button and action buttons.
// Their texts are rendered as text.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";

import { errorMessage } from "./errorMessage";

export type NotificationKind = "info" | "success" | "error";

export interface NotificationAction {
  label: string;
  primary?: boolean;
  onClick: (close: () => void) => void;
}

export interface NotificationOptions {
  kind: NotificationKind;
  message: string;
  persistent?: boolean;
  closable?: boolean;
  actions?: NotificationAction[];
}

interface ShownNotification extends NotificationOptions {
  id: number;
}

export const NOTIFICATION_DURATION_MS = 2500;

interface NotificationsApi {
  show: (options: NotificationOptions) => number;
  close: (id: number) => void;
  // An error notification with the error's own message, else the fallback.
  showError: (error: unknown, fallback: string, options?: Partial<NotificationOptions>) => number;
}

const NotificationsContext = createContext<NotificationsApi | null>(null);
const ShownContext = createContext<readonly ShownNotification[]>([]);

export function useNotifications(): NotificationsApi {
  const api = useContext(NotificationsContext);
  if (!api) throw new Error("useNotifications must be used within a NotificationProvider");
  return api;
}

export function NotificationProvider({ children }: { children: ReactNode }) {
  const [shown, setShown] = useState<readonly ShownNotification[]>([]);
  const nextId = useRef(1);
  const timers = useRef(new Map<number, ReturnType<typeof setTimeout>>());

  const close = useCallback((id: number) => {
    const timer = timers.current.get(id);
    if (timer !== undefined) clearTimeout(timer);
    timers.current.delete(id);
    setShown((current) => current.filter((notification) => notification.id !== id));
  }, []);

  const show = useCallback(
    (options: NotificationOptions) => {
      const id = nextId.current++;
      setShown((current) => [...current, { ...options, id }]);
      if (!options.persistent)
        timers.current.set(
          id,
          setTimeout(() => close(id), NOTIFICATION_DURATION_MS),
        );
      return id;
    },
    [close],
  );

  const showError = useCallback(
    (error: unknown, fallback: string, options: Partial<NotificationOptions> = {}) =>
      show({ ...options, kind: "error", message: errorMessage(error) ?? fallback }),
    [show],
  );

  useEffect(() => {
    const pending = timers.current;
    return () => {
      for (const timer of pending.values()) clearTimeout(timer);
      pending.clear();
    };
  }, []);

  const api = useMemo(() => ({ show, close, showError }), [show, close, showError]);
  return (
    <NotificationsContext.Provider value={api}>
      <ShownContext.Provider value={shown}>{children}</ShownContext.Provider>
    </NotificationsContext.Provider>
  );
}

export function NotificationViewport() {
  const shown = useContext(ShownContext);
  const { close } = useNotifications();
  const { t } = useTranslation("ui-kit");
  return (
    <section className="notifications" aria-live="polite">
      {shown.map((notification) => {
        const dismiss = () => close(notification.id);
        return (
          <div
            key={notification.id}
            className={`notification notification--${notification.kind}`}
            role={notification.kind === "error" ? "alert" : "status"}
          >
            <p className="notification__message">{notification.message}</p>
            {notification.actions && notification.actions.length > 0 && (
              <div className="notification__actions">
                {notification.actions.map((action) => (
                  <button
                    key={action.label}
                    type="button"
                    className={`button ${action.primary ? "button--primary" : "button--secondary"}`}
                    onClick={() => action.onClick(dismiss)}
                  >
                    {action.label}
                  </button>
                ))}
              </div>
            )}
            {notification.closable && (
              <button
                type="button"
                className="notification__close"
                aria-label={t("Notification.Close")}
                onClick={dismiss}
              >
                ×
              </button>
            )}
          </div>
        );
      })}
    </section>
  );
}
