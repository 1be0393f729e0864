import { afterEach, describe, expect, it, vi } from "vitest";

import { BACK_END_UNAVAILABLE, invoke, listen, resetBridgeForTests } from "./bridge";

type RawListener = (event: string, payload: unknown) => void;

function installNative(answer: (command: string, args: Record<string, unknown>) => Promise<unknown>) {
  const listeners = new Set<RawListener>();
  const native = {
    invoke: vi.fn(answer),
    subscribe: (listener: RawListener) => {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    send: (event: string, payload: unknown) => listeners.forEach((listener) => listener(event, payload)),
  };
  Object.defineProperty(window, "__VANTOREL_IPC__", { value: native, configurable: true });
  resetBridgeForTests();
  return native;
}

afterEach(() => {
  delete (window as { __VANTOREL_IPC__?: unknown }).__VANTOREL_IPC__;
  window.history.replaceState(null, "", "/");
  resetBridgeForTests();
  vi.unstubAllGlobals();
});

describe("bridge over the window's transport", () => {
  it("passes the command and its arguments and hands back the answer or the error value", async () => {
    const native = installNative(async (command, args) => {
      if (command === "validate_deployment_domain") throw { hostname: [{ code: "domain_tld" }] };
      return { command, args };
    });
    await expect(invoke("get_config")).resolves.toEqual({ command: "get_config", args: {} });
    await expect(invoke("validate_deployment_domain", { domain: "x" })).rejects.toEqual({
      hostname: [{ code: "domain_tld" }],
    });
    expect(native.invoke).toHaveBeenLastCalledWith("validate_deployment_domain", { domain: "x" });
  });

  it("delivers only the listened event, until unlistened", async () => {
    const native = installNative(async () => null);
    const heard: unknown[] = [];
    const unlisten = await listen("install-progress", (payload) => heard.push(payload));
    native.send("install-progress", { id: "vm" });
    native.send("other-event", { id: "x" });
    unlisten();
    native.send("install-progress", { id: "k8s" });
    expect(heard).toEqual([{ id: "vm" }]);
  });
});

describe("bridge over the test transport", () => {
  it("posts the call with the token from the address", async () => {
    window.history.replaceState(null, "", "/?bridge-token=abc123");
    const fetchMock = vi.fn(async () => new Response(JSON.stringify({ ok: false, value: "Command x not found" })));
    vi.stubGlobal("fetch", fetchMock);
    await expect(invoke("x", { a: 1 })).rejects.toBe("Command x not found");
    expect(fetchMock).toHaveBeenCalledWith("/__bridge/invoke", {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Bridge-Token": "abc123" },
      body: JSON.stringify({ cmd: "x", args: { a: 1 } }),
    });
  });
});

it("rejects every call when no back end is reachable", async () => {
  await expect(invoke("get_config")).rejects.toThrow(BACK_END_UNAVAILABLE);
});
