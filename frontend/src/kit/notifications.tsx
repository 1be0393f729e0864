// Notifications of the kit: info, success and error, shown for 2.5 seconds
// unless persistent, with an optional close button and action buttons. An
// error is always persistent and closable: an operator who looked away must
// still find it. Their texts are rendered as text.
import {
  createContext,
  useCallback,
  useContext,
  useEffect,
  useId,
  useMemo,
  useRef,
  useState,
  type ReactNode,
} from "react";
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
  // A text the operator may need elsewhere (an address the system could not
  // open), shown under the message in a field to select and copy.
  copyText?: string;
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
      const notification: ShownNotification =
        options.kind === "error" ? { ...options, persistent: true, closable: true, id } : { ...options, id };
      // An error stays until closed: the same one raised again (a second
      // click on a link that cannot open) is already in view.
      const same = (other: ShownNotification) =>
        other.kind === "error" && other.message === notification.message && other.copyText === notification.copyText;
      setShown((current) =>
        notification.kind === "error" && current.some(same) ? current : [...current, notification],
      );
      if (!notification.persistent)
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

// Copies the text, or leaves it selected in its field for the operator's own
// copy where the page may not write the clipboard.
function CopyField({ text, labelledBy }: { text: string; labelledBy: string }) {
  const { t } = useTranslation("ui-kit");
  const field = useRef<HTMLInputElement>(null);
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), NOTIFICATION_DURATION_MS);
    return () => clearTimeout(timer);
  }, [copied]);
  const copy = () => {
    field.current?.select();
    const clipboard = typeof navigator !== "undefined" ? navigator.clipboard : undefined;
    if (!clipboard) return;
    clipboard.writeText(text).then(
      () => setCopied(true),
      () => field.current?.select(),
    );
  };
  return (
    <div className="notification__copy">
      <input
        ref={field}
        className="notification__copy-text"
        readOnly
        value={text}
        aria-labelledby={labelledBy}
        onFocus={(event) => event.currentTarget.select()}
      />
      <button type="button" className="button button--secondary" onClick={copy}>
        {copied ? t("Notification.Copied") : t("Notification.Copy")}
      </button>
    </div>
  );
}

function Notification({ notification, dismiss }: { notification: ShownNotification; dismiss: () => void }) {
  const { t } = useTranslation("ui-kit");
  const messageId = useId();
  return (
    <div
      className={`notification notification--${notification.kind}`}
      role={notification.kind === "error" ? "alert" : "status"}
    >
      <p id={messageId} className="notification__message">
        {notification.message}
      </p>
      {notification.copyText !== undefined && <CopyField text={notification.copyText} labelledBy={messageId} />}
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
        <button type="button" className="notification__close" aria-label={t("Notification.Close")} onClick={dismiss}>
          ×
        </button>
      )}
    </div>
  );
}

// The notices take their own room above the page, so none covers a control,
// least of all the one whose action raised it.
export function NotificationViewport() {
  const shown = useContext(ShownContext);
  const { close } = useNotifications();
  return (
    <section className="notifications" aria-live="polite">
      {shown.map((notification) => (
        <Notification key={notification.id} notification={notification} dismiss={() => close(notification.id)} />
      ))}
    </section>
  );
}
