// Notifications of the kit: info, success and error, shown for 2.5 seconds
// unless persistent, with an optional close button and action buttons. An
// error is always persistent and closable: an operator who looked away must
// still find it. A notice holds what it says (a Message), never the text
// said, so it reads in the language of the moment; outside text in it is
// rendered as text, isolated in its own direction.
import {
  createContext,
  useCallback,
  useContext,
  useEffect,
  useId,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type KeyboardEvent,
  type ReactNode,
} from "react";
import { createPortal } from "react-dom";
import { useTranslation } from "react-i18next";

import { messageOfError, MessageText, sayList, type Message } from "./message";

export type NotificationKind = "info" | "success" | "error";

export interface NotificationAction {
  label: Message;
  primary?: boolean;
  onClick: (close: () => void) => void;
}

export interface NotificationOptions {
  kind: NotificationKind;
  message: Message;
  persistent?: boolean;
  closable?: boolean;
  actions?: NotificationAction[];
  // A text the operator may need elsewhere (an address the system could not
  // open), shown under the message in a field to select and copy.
  copyText?: string;
  // The part of the page the notice is about (a step of the wizard): it goes
  // when the operator leaves that part (closeScope). Below a
  // NotificationScope it is that scope's unless given.
  scope?: string;
  // Names from outside the page that the notice is about (the files of an
  // import), shown as its heading, apart from its message, which stays the
  // text it is.
  about?: readonly string[];
  // Names from outside the page that the notice lists under its message
  // (the files a drop refused): the first `names` of `count`. A long list
  // shows a few and how many more, in the words of `more` (the key of a
  // text with a count).
  listed?: ListedNames;
  // What the notice answers (the import of a file): a newer notice on the
  // same subject in the same scope takes the place of the older ones, so
  // that a refusal does not outlive the success of the next attempt.
  subject?: string;
  // Which attempt on the subject raised it, counted up: the notices of one
  // attempt (a drop's refusal of one file and its import of another) stand
  // together, and take the place of those of earlier attempts only.
  attempt?: number;
}

export interface ListedNames {
  names: readonly string[];
  count: number;
  more: string;
}

// A list of more names than this shows one fewer, and how many more: never
// "and 1 more" where the name itself would do.
export const LISTED_NAMES = 5;

export interface ShownNotification extends NotificationOptions {
  id: number;
}

// Whether a notice just raised takes the place of one shown.
function takesThePlaceOf(raised: ShownNotification, shown: ShownNotification): boolean {
  if (raised.subject === undefined || shown.subject !== raised.subject || shown.scope !== raised.scope) return false;
  return raised.attempt === undefined || shown.attempt === undefined || shown.attempt < raised.attempt;
}

// The notices shown once `raised` comes: it takes the place of those it
// answers anew (takesThePlaceOf); an error already in view with the same
// words is not shown twice (a second click on a link that cannot open).
export function noticesWith(
  shown: readonly ShownNotification[],
  raised: ShownNotification,
): readonly ShownNotification[] {
  const words = (notice: ShownNotification) =>
    JSON.stringify([notice.message, notice.about, notice.listed, notice.copyText]);
  const said = words(raised);
  const same = (other: ShownNotification) => other.kind === "error" && words(other) === said;
  const replaced = (other: ShownNotification) => takesThePlaceOf(raised, other);
  if (raised.kind === "error" && shown.some(same) && !shown.some(replaced)) return shown;
  return [...shown.filter((other) => !replaced(other)), raised];
}

export const NOTIFICATION_DURATION_MS = 2500;

interface NotificationsApi {
  show: (options: NotificationOptions) => number;
  close: (id: number) => void;
  // An error notification with the error's own message, else the fallback.
  showError: (error: unknown, fallback: Message, options?: Partial<NotificationOptions>) => number;
  // Closes every notice of the scope: its part of the page was left.
  closeScope: (scope: string) => void;
}

const NotificationsContext = createContext<NotificationsApi | null>(null);
const ShownContext = createContext<readonly ShownNotification[]>([]);
const ScopeContext = createContext<string | undefined>(undefined);
// Where the notices that fade lie (NotificationPlace), and how that place
// makes itself known.
const PlaceContext = createContext<HTMLElement | null>(null);
const SetPlaceContext = createContext<(place: HTMLElement | null) => void>(() => {});

export function useNotifications(): NotificationsApi {
  const api = useContext(NotificationsContext);
  const scope = useContext(ScopeContext);
  const scoped = useMemo(
    () =>
      api && scope !== undefined
        ? {
            ...api,
            show: (options: NotificationOptions) => api.show({ scope, ...options }),
            showError: (error: unknown, fallback: Message, options: Partial<NotificationOptions> = {}) =>
              api.showError(error, fallback, { scope, ...options }),
          }
        : api,
    [api, scope],
  );
  if (!scoped) throw new Error("useNotifications must be used within a NotificationProvider");
  return scoped;
}

// The notices raised below it belong to the named part of the page.
export function NotificationScope({ name, children }: { name: string; children: ReactNode }) {
  return <ScopeContext.Provider value={name}>{children}</ScopeContext.Provider>;
}

export function NotificationProvider({ children }: { children: ReactNode }) {
  const [shown, setShown] = useState<readonly ShownNotification[]>([]);
  const [place, setPlace] = useState<HTMLElement | null>(null);
  const nextId = useRef(1);
  const timers = useRef(new Map<number, ReturnType<typeof setTimeout>>());

  const close = useCallback((id: number) => {
    const timer = timers.current.get(id);
    if (timer !== undefined) clearTimeout(timer);
    timers.current.delete(id);
    setShown((current) => current.filter((notification) => notification.id !== id));
  }, []);

  // A fading notice of the scope still has its timer, which then closes
  // nothing.
  const closeScope = useCallback((scope: string) => {
    setShown((current) =>
      current.some((notification) => notification.scope === scope)
        ? current.filter((notification) => notification.scope !== scope)
        : current,
    );
  }, []);

  const show = useCallback(
    (options: NotificationOptions) => {
      const id = nextId.current++;
      // An error stays until closed.
      const notification: ShownNotification =
        options.kind === "error" ? { ...options, persistent: true, closable: true, id } : { ...options, id };
      // A fading notice taken over still has its timer, which then closes
      // nothing.
      setShown((current) => noticesWith(current, notification));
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
    (error: unknown, fallback: Message, options: Partial<NotificationOptions> = {}) =>
      show({ ...options, kind: "error", message: messageOfError(error, fallback) }),
    [show],
  );

  useEffect(() => {
    const pending = timers.current;
    return () => {
      for (const timer of pending.values()) clearTimeout(timer);
      pending.clear();
    };
  }, []);

  const api = useMemo(() => ({ show, close, showError, closeScope }), [show, close, showError, closeScope]);
  return (
    <NotificationsContext.Provider value={api}>
      <SetPlaceContext.Provider value={setPlace}>
        <PlaceContext.Provider value={place}>
          <ShownContext.Provider value={shown}>{children}</ShownContext.Provider>
        </PlaceContext.Provider>
      </SetPlaceContext.Provider>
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
  // Both labels take their room in the button and one is seen: the button
  // is as wide as the wider in every language, so neither it nor the field
  // beside it changes width when the label does.
  return (
    <div className="notification__copy">
      <input
        ref={field}
        className="notification__copy-text"
        dir="auto"
        readOnly
        value={text}
        aria-labelledby={labelledBy}
        onFocus={(event) => event.currentTarget.select()}
      />
      <button type="button" className="button button--secondary notification__copy-button" onClick={copy}>
        <span className="notification__copy-label" aria-hidden={copied}>
          {t("Notification.Copy")}
        </span>
        <span className="notification__copy-label" aria-hidden={!copied}>
          {t("Notification.Copied")}
        </span>
      </button>
    </div>
  );
}

// Each name whole on its line and isolated in its own direction, as the
// notice's own texts keep their file extensions.
const NAME_CLASS = "notification__name";

function Listed({ listed }: { listed: ListedNames }) {
  const { t, i18n } = useTranslation();
  const whole = listed.count <= LISTED_NAMES && listed.names.length >= listed.count;
  const shown = whole ? listed.names : listed.names.slice(0, LISTED_NAMES - 1);
  const more = whole ? undefined : t(listed.more, { count: listed.count - shown.length });
  return <p className="notification__listed">{sayList(shown, i18n.language, { nameClass: NAME_CLASS, more })}</p>;
}

function Notification({ notification, dismiss }: { notification: ShownNotification; dismiss: () => void }) {
  const { t, i18n } = useTranslation("ui-kit");
  const messageId = useId();
  return (
    <div
      className={`notification notification--${notification.kind}`}
      role={notification.kind === "error" ? "alert" : "status"}
      data-notification={notification.id}
    >
      {notification.about && notification.about.length > 0 && (
        <p className="notification__about">{sayList(notification.about, i18n.language, { nameClass: NAME_CLASS })}</p>
      )}
      <p id={messageId} className="notification__message">
        <MessageText message={notification.message} />
      </p>
      {notification.listed && notification.listed.count > 0 && <Listed listed={notification.listed} />}
      {notification.copyText !== undefined && <CopyField text={notification.copyText} labelledBy={messageId} />}
      {notification.actions && notification.actions.length > 0 && (
        <div className="notification__actions">
          {notification.actions.map((action, index) => (
            <button
              key={index}
              type="button"
              className={`button ${action.primary ? "button--primary" : "button--secondary"}`}
              onClick={() => action.onClick(dismiss)}
            >
              <MessageText message={action.label} />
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

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

function noticeElement(id: number): HTMLElement | null {
  return document.querySelector<HTMLElement>(`[data-notification="${id}"]`);
}

function noticeIdOf(target: EventTarget | null): number | null {
  const notice = target instanceof Element ? target.closest<HTMLElement>("[data-notification]") : null;
  return notice ? Number(notice.dataset.notification) : null;
}

function focusable(element: Element | null): element is HTMLElement {
  return element instanceof HTMLElement && element.isConnected && element.matches(FOCUSABLE);
}

// Where the focus goes when the notice holding it goes (closed by the
// keyboard, by its action or by its time): to the close button of the
// notice that takes its place in its group, else of the one before it; else
// back to the control that had the focus as the notice came (the one whose
// action raised it, mostly), else to the control outside the notices that
// had it last, else to the page's first control. Never to the document,
// where the next Tab would start over at the top.
function useFocusKeptOnClose(
  groups: readonly (readonly ShownNotification[])[],
  isNotice: (element: Element) => boolean,
) {
  const focusedNotice = useRef<number | null>(null);
  const lastOutside = useRef<Element | null>(null);
  const returnTo = useRef(new Map<number, Element | null>());
  const shownBefore = useRef(groups);

  useEffect(() => {
    const onFocusIn = (event: FocusEvent) => {
      const id = noticeIdOf(event.target);
      focusedNotice.current = id;
      if (id === null && event.target instanceof Element && !isNotice(event.target)) lastOutside.current = event.target;
    };
    document.addEventListener("focusin", onFocusIn);
    return () => document.removeEventListener("focusin", onFocusIn);
  }, [isNotice]);

  useLayoutEffect(() => {
    const before = shownBefore.current;
    shownBefore.current = groups;
    const shown = new Set(groups.flat().map((notice) => notice.id));
    const active = document.activeElement;
    const outside = active && active !== document.body && !isNotice(active) ? active : lastOutside.current;
    for (const id of shown) if (!returnTo.current.has(id)) returnTo.current.set(id, outside);
    const gone = focusedNotice.current;
    const back = gone === null ? undefined : returnTo.current.get(gone);
    for (const id of returnTo.current.keys()) if (!shown.has(id)) returnTo.current.delete(id);

    if (gone === null || shown.has(gone)) return;
    focusedNotice.current = null;
    if (active && active !== document.body && active.isConnected) return;
    const group = before.find((notices) => notices.some((notice) => notice.id === gone)) ?? [];
    const index = group.findIndex((notice) => notice.id === gone);
    const neighbours = [...group.slice(index + 1), ...group.slice(0, index).reverse()];
    for (const neighbour of neighbours) {
      if (!shown.has(neighbour.id)) continue;
      const element = noticeElement(neighbour.id);
      const target = element?.querySelector(".notification__close") ?? element?.querySelector(FOCUSABLE) ?? null;
      if (focusable(target)) {
        target.focus();
        return;
      }
    }
    const control = [back, lastOutside.current].find((element) => focusable(element ?? null));
    if (control instanceof HTMLElement) {
      control.focus();
      return;
    }
    const first = [...document.querySelectorAll(FOCUSABLE)].find((element) => !isNotice(element));
    if (first instanceof HTMLElement) first.focus();
  }, [groups, isNotice]);
}

// Notices that fade on their own lie in the place this marks, one that holds
// no control (beside the step bar's entries), so that nothing on the page
// moves when one comes or goes. Without such a place they join the others.
export function NotificationPlace({ className }: { className?: string }) {
  const setPlace = useContext(SetPlaceContext);
  return <div ref={setPlace} className={className} />;
}

// Escape that nothing else on the page takes (the focus still on the control
// whose action raised a notice) closes the newest notice that may be closed.
// A dialog, or a control whose list is open, keeps its Escape.
function useEscapeClosesNewest(shown: readonly ShownNotification[], close: (id: number) => void) {
  const latest = useRef(shown);
  useLayoutEffect(() => {
    latest.current = shown;
  });
  useEffect(() => {
    const onKeyDown = (event: globalThis.KeyboardEvent) => {
      if (event.key !== "Escape" || event.defaultPrevented) return;
      const target = event.target instanceof Element ? event.target : null;
      if (target?.closest('[role="dialog"], [aria-expanded="true"]')) return;
      const newest = latest.current.findLast((notification) => notification.closable);
      if (!newest) return;
      event.preventDefault();
      close(newest.id);
    };
    document.addEventListener("keydown", onKeyDown);
    return () => document.removeEventListener("keydown", onKeyDown);
  }, [close]);
}

// The notices that stay take their own room above the page, so none covers
// a control, least of all the one whose action raised it; those that fade
// lie in the NotificationPlace. Escape closes the notice holding the focus,
// or the newest of the group the focus is in; elsewhere, the newest of all.
export function NotificationViewport() {
  const shown = useContext(ShownContext);
  const place = useContext(PlaceContext);
  const { close } = useNotifications();
  useEscapeClosesNewest(shown, close);
  const groups = useMemo(() => {
    if (!place) return [shown];
    return [shown.filter((notification) => notification.persistent), shown.filter((n) => !n.persistent)];
  }, [shown, place]);
  const isNotice = useCallback((element: Element) => element.closest("[data-notifications]") !== null, []);
  useFocusKeptOnClose(groups, isNotice);

  const onKeyDown = (notices: readonly ShownNotification[]) => (event: KeyboardEvent) => {
    if (event.key !== "Escape") return;
    const id = noticeIdOf(event.target);
    const notice =
      id !== null ? notices.find((n) => n.id === id) : notices.findLast((notification) => notification.closable);
    if (!notice?.closable) return;
    event.preventDefault();
    event.stopPropagation();
    close(notice.id);
  };

  const region = (notices: readonly ShownNotification[], className: string) => (
    <section className={className} aria-live="polite" data-notifications onKeyDown={onKeyDown(notices)}>
      {notices.map((notification) => (
        <Notification key={notification.id} notification={notification} dismiss={() => close(notification.id)} />
      ))}
    </section>
  );
  const [staying, fading] = groups;
  return (
    <>
      {region(staying, "notifications")}
      {place && fading && createPortal(region(fading, "notifications-fading"), place)}
    </>
  );
}
