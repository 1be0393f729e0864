// A stand-in back end behind the page's bridge for unit tests: each command
// answers from a table (a value, or a function of the arguments that may
// throw or return a promise); the calls are recorded in order. `emit` sends
// an event to the page's listeners.
import { vi } from "vitest";

import { resetBridgeForTests } from "../bridge";

type Answer = unknown | ((args: Record<string, unknown>) => unknown);

export interface FakeBackEnd {
  calls: { command: string; args: Record<string, unknown> }[];
  commands: () => string[];
  answer: (command: string, answer: Answer) => void;
  emit: (event: string, payload: unknown) => void;
  // How many listeners are in place.
  listeners: () => number;
  remove: () => void;
}

export function installFakeBackEnd(table: Record<string, Answer> = {}): FakeBackEnd {
  const answers = new Map<string, Answer>(Object.entries(table));
  const calls: FakeBackEnd["calls"] = [];
  const listeners = new Set<(event: string, payload: unknown) => void>();
  const native = {
    invoke: vi.fn(async (command: string, args: Record<string, unknown>) => {
      calls.push({ command, args });
      if (!answers.has(command)) throw `Command ${command} not found`;
      const answer = answers.get(command);
      return typeof answer === "function" ? await (answer as (args: Record<string, unknown>) => unknown)(args) : answer;
    }),
    subscribe: (listener: (event: string, payload: unknown) => void) => {
      listeners.add(listener);
      return () => {
        listeners.delete(listener);
      };
    },
  };
  Object.defineProperty(window, "__VANTOREL_IPC__", { value: native, configurable: true });
  resetBridgeForTests();
  return {
    calls,
    commands: () => calls.map((call) => call.command),
    answer: (command, answer) => answers.set(command, answer),
    emit: (event, payload) => {
      for (const listener of [...listeners]) listener(event, payload);
    },
    listeners: () => listeners.size,
    remove: () => {
      delete (window as { __VANTOREL_IPC__?: unknown }).__VANTOREL_IPC__;
      resetBridgeForTests();
    },
  };
}

// A promise with its resolve and reject at hand.
export function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((done, fail) => {
    resolve = done;
    reject = fail;
  });
  return { promise, resolve, reject };
}
