// The page's one way to the back end: named commands with JSON arguments
// (`invoke`, which only backEndCommands.ts calls) and events from the back
// end (`listen`). In the program the window injects its transport; in
// browser tests the same commands travel over HTTP and server-sent events to
// a test build of the back end, whose address carries the token. That HTTP
// transport exists only in the page built for those tests: the shipped page
// is built with __TEST_BRIDGE__ false, and the bundler drops it.

declare const __TEST_BRIDGE__: boolean;

export type EventListener<T> = (payload: T) => void;
export type Unlisten = () => void;

type RawListener = (event: string, payload: unknown) => void;

interface Transport {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  subscribe(listener: RawListener): Promise<Unlisten>;
}

interface NativeTransport {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  subscribe(listener: RawListener): Unlisten;
}

declare global {
  interface Window {
    __VANTOREL_IPC__?: NativeTransport;
    __INSTALLER_TEST_BRIDGE__?: Readonly<Record<string, unknown>>;
  }
}

export const BACK_END_UNAVAILABLE = "The installer back end is not available";

function nativeTransport(native: NativeTransport): Transport {
  return {
    invoke: (command, args) => native.invoke(command, args),
    subscribe: async (listener) => native.subscribe(listener),
  };
}

function httpTransport(token: string): Transport {
  const listeners = new Set<RawListener>();
  let opened: Promise<void> | null = null;

  const connect = () => {
    if (opened) return opened;
    opened = new Promise<void>((resolve, reject) => {
      const source = new EventSource(`/__bridge/events?token=${encodeURIComponent(token)}`);
      source.onopen = () => resolve();
      source.onerror = () => {
        if (source.readyState === EventSource.CLOSED) reject(new Error("The event stream closed"));
      };
      source.onmessage = (message: MessageEvent<string>) => {
        const { event, payload } = JSON.parse(message.data) as { event: string; payload: unknown };
        for (const listener of [...listeners]) listener(event, payload);
      };
    });
    return opened;
  };

  return {
    async invoke(command, args) {
      const response = await fetch("/__bridge/invoke", {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Bridge-Token": token },
        body: JSON.stringify({ cmd: command, args }),
      });
      if (!response.ok) throw new Error(`The bridge answered ${response.status}`);
      const answer = (await response.json()) as { ok: boolean; value: unknown };
      if (answer.ok) return answer.value;
      throw answer.value;
    },
    async subscribe(listener) {
      listeners.add(listener);
      await connect();
      return () => {
        listeners.delete(listener);
      };
    },
  };
}

function unavailableTransport(): Transport {
  return {
    invoke: () => Promise.reject(new Error(BACK_END_UNAVAILABLE)),
    subscribe: () => Promise.reject(new Error(BACK_END_UNAVAILABLE)),
  };
}

let chosen: Transport | null = null;

function testBridgeToken(): string | null {
  return new URLSearchParams(window.location.search).get("bridge-token");
}

function transport(): Transport {
  if (chosen) return chosen;
  if (window.__VANTOREL_IPC__) {
    chosen = nativeTransport(window.__VANTOREL_IPC__);
  } else {
    const token = __TEST_BRIDGE__ ? testBridgeToken() : null;
    chosen = __TEST_BRIDGE__ && token ? httpTransport(token) : unavailableTransport();
  }
  return chosen;
}

// Under the test transport (a browser driving a test build of the back end)
// the bridge, and the window's commands given, are offered to the test's own
// scripts as well.
export function exposeForBrowserTests(commands: { openUrl: (url: string) => Promise<void> }): void {
  if (!__TEST_BRIDGE__ || window.__VANTOREL_IPC__ || !testBridgeToken()) return;
  window.__INSTALLER_TEST_BRIDGE__ = Object.freeze({ invoke, listen, ...commands });
}

// Whether the page is in the program's window, whose transport the window
// injects, rather than in a browser.
export function inProgramWindow(): boolean {
  return window.__VANTOREL_IPC__ !== undefined;
}

// Forgets the chosen transport; tests switch between fakes with it.
export function resetBridgeForTests(): void {
  chosen = null;
}

// Calls a back-end command. Resolves with its JSON answer; rejects with the
// command's error value as it came (a text, or an object for validations).
export function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  return transport().invoke(command, args) as Promise<T>;
}

// Calls the handler with the payload of every back-end event of that name.
// Resolves once events are flowing, with the function that stops listening.
export function listen<T = unknown>(event: string, handler: EventListener<T>): Promise<Unlisten> {
  return transport().subscribe((name, payload) => {
    if (name === event) handler(payload as T);
  });
}
