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

function renderNotifications(i18n: Awaited<ReturnType<typeof createI18n>>, options: NotificationOptions[]) {
  render(
    <I18nextProvider i18n={i18n}>
      <NotificationProvider>
        <NotificationViewport />
        <Shows options={options} />
      </NotificationProvider>
    </I18nextProvider>,
  );
  fireEvent.click(screen.getByRole("button", { name: "show" }));
}

describe("notifications", () => {
  it("close by themselves after 2.5 seconds unless persistent, and by their close button", async () => {
    const i18n = await createI18n("en");
    vi.useFakeTimers();
    renderNotifications(i18n, [
      { kind: "success", message: "<b>passing</b>" },
      { kind: "info", message: "staying", persistent: true, closable: true },
    ]);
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

  it("keep an error until the operator closes it, with a close button named in the page's language", async () => {
    const i18n = await createI18n("de");
    vi.useFakeTimers();
    // Neither marked persistent nor closable by the code that raised them.
    renderNotifications(i18n, [
      { kind: "error", message: "first refusal" },
      { kind: "error", message: "second refusal", persistent: false, closable: false },
      { kind: "info", message: "passing" },
    ]);
    act(() => vi.advanceTimersByTime(10 * 60_000));
    expect(screen.queryByText("passing")).toBeNull();
    // Raised again while shown, an error is not shown twice.
    fireEvent.click(screen.getByRole("button", { name: "show" }));
    expect(screen.getByText("passing")).toBeTruthy();
    expect(screen.getAllByRole("alert").map((alert) => alert.querySelector("p")?.textContent)).toEqual([
      "first refusal",
      "second refusal",
    ]);
    const closeButtons = screen.getAllByRole("button", { name: "Schließen" });
    expect(closeButtons).toHaveLength(2);
    fireEvent.click(closeButtons[0]);
    expect(screen.queryByText("first refusal")).toBeNull();
    expect(screen.getByText("second refusal")).toBeTruthy();
  });

  it("offer their text to copy in a field named by the message, and copy it", async () => {
    const i18n = await createI18n("de");
    const writeText = vi.fn(() => Promise.resolve());
    vi.stubGlobal("navigator", { ...navigator, clipboard: { writeText } });
    try {
      renderNotifications(i18n, [{ kind: "error", message: "Nicht geöffnet:", copyText: "https://example.test/a b" }]);
      const field = screen.getByRole("textbox", { name: "Nicht geöffnet:" }) as HTMLInputElement;
      expect(field.readOnly).toBe(true);
      expect(field.value).toBe("https://example.test/a b");
      await act(async () => fireEvent.click(screen.getByRole("button", { name: "Kopieren" })));
      expect(writeText).toHaveBeenCalledWith("https://example.test/a b");
      expect(screen.getByRole("button", { name: "Kopiert" })).toBeTruthy();
      // Where the page may not write the clipboard, the text is left selected.
      writeText.mockImplementation(() => Promise.reject(new Error("not allowed")));
      field.setSelectionRange(0, 0);
      await act(async () => fireEvent.click(screen.getByRole("button", { name: "Kopiert" })));
      expect([field.selectionStart, field.selectionEnd]).toEqual([0, field.value.length]);
    } finally {
      vi.unstubAllGlobals();
    }
  });
});
