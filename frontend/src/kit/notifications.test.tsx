import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { I18nextProvider } from "react-i18next";
import { afterEach, describe, expect, it, vi } from "vitest";

import { createI18n } from "../i18n";
import { errorMessage } from "./errorMessage";
import {
  NotificationProvider,
  NotificationViewport,
  useNotifications,
  type NotificationOptions,
} from "./notifications";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("errorMessage", () => {
  it.each([
    [new Error("boom"), "boom"],
    [new Error(""), null],
    ["Failed to read SSH private key", "Failed to read SSH private key"],
    ["", null],
    [{ message: "from an object" }, "from an object"],
    [{ message: 42 }, null],
    [{ hostname: [{ code: "domain_tld" }] }, null],
    [null, null],
    [undefined, null],
  ])("%j gives %j", (error, expected) => {
    expect(errorMessage(error)).toBe(expected);
  });
});

function Shows({ options }: { options: NotificationOptions[] }) {
  const { show } = useNotifications();
  return (
    <button type="button" onClick={() => options.forEach((option) => show(option))}>
      show
    </button>
  );
}

describe("notifications", () => {
  it("close by themselves after 2.5 seconds unless persistent, and by their close button", async () => {
    const i18n = await createI18n("en");
    vi.useFakeTimers();
    render(
      <I18nextProvider i18n={i18n}>
        <NotificationProvider>
          <NotificationViewport />
          <Shows
            options={[
              { kind: "success", message: "<b>passing</b>" },
              { kind: "info", message: "staying", persistent: true, closable: true },
            ]}
          />
        </NotificationProvider>
      </I18nextProvider>,
    );
    fireEvent.click(screen.getByRole("button", { name: "show" }));
    // Outside text shows as text.
    expect(screen.getByText("<b>passing</b>")).toBeTruthy();
    act(() => vi.advanceTimersByTime(2400));
    expect(screen.queryByText("<b>passing</b>")).toBeTruthy();
    act(() => vi.advanceTimersByTime(200));
    expect(screen.queryByText("<b>passing</b>")).toBeNull();
    act(() => vi.advanceTimersByTime(60_000));
    expect(screen.getByText("staying")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    expect(screen.queryByText("staying")).toBeNull();
  });
});
