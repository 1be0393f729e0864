import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";

import { App } from "./App";
import { LOCALE_STORAGE_KEY } from "./locale/localeChoice";
import { setUpAppBackEnd } from "./testing/appBackEnd";
import { wholeText } from "./testing/wholeText";

const backEnd = setUpAppBackEnd();

async function renderApp() {
  const view = render(<App />);
  await screen.findByRole("navigation");
  return view;
}

const languageSelect = () => screen.getByRole("combobox", { name: /Language|Sprache|اللغة|שפה/ }) as HTMLSelectElement;

describe("the page's language", () => {
  it("starts in the system's language, right to left for Arabic", async () => {
    backEnd().answer("get_system_locales", ["ar-EG", "en-US"]);
    await renderApp();
    expect(document.documentElement.lang).toBe("ar");
    expect(document.documentElement.dir).toBe("rtl");
    expect(screen.getByRole("navigation", { name: "خطوات التثبيت" })).toBeTruthy();
  });

  it("switches from the selector on the first step and remembers only a pick the system would not make", async () => {
    await renderApp();
    expect(document.documentElement.lang).toBe("en");
    const options = Array.from(languageSelect().options);
    expect(options).toHaveLength(55);
    expect(options.find((option) => option.value === "de")?.textContent).toBe("Deutsch");

    await act(async () => fireEvent.change(languageSelect(), { target: { value: "de" } }));
    await waitFor(() => expect(screen.getByRole("button", { name: "Weiter" })).toBeTruthy());
    expect(document.documentElement.lang).toBe("de");
    expect(window.localStorage.getItem(LOCALE_STORAGE_KEY)).toBe("de");
    expect(languageSelect().value).toBe("de");

    await act(async () => fireEvent.change(languageSelect(), { target: { value: "he" } }));
    await waitFor(() => expect(document.documentElement.dir).toBe("rtl"));
    expect(window.localStorage.getItem(LOCALE_STORAGE_KEY)).toBe("he");

    await act(async () => fireEvent.change(languageSelect(), { target: { value: "en" } }));
    await waitFor(() => expect(screen.getByRole("button", { name: "Next" })).toBeTruthy());
    expect(document.documentElement.dir).toBe("ltr");
    expect(window.localStorage.getItem(LOCALE_STORAGE_KEY)).toBeNull();
    // The system was asked again for each pick.
    expect(
      backEnd()
        .commands()
        .filter((command) => command === "get_system_locales"),
    ).toHaveLength(4);
  });

  it("starts in the stored pick without asking the system", async () => {
    window.localStorage.setItem(LOCALE_STORAGE_KEY, "de");
    await renderApp();
    expect(screen.getByRole("button", { name: "Weiter" })).toBeTruthy();
    expect(backEnd().commands()).not.toContain("get_system_locales");
  });

  it("shows the selector on the first step only", async () => {
    await renderApp();
    await screen.findByText(/I accept the/);
    fireEvent.click(screen.getByRole("checkbox", { name: /I accept the/ }));
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Next" })));
    expect(screen.queryByRole("combobox")).toBeNull();
    expect(screen.getByRole("button", { name: "Back" })).toBeTruthy();
  });
});

describe("the update notice", () => {
  it("offers a newer version once per page load and opens its download", async () => {
    backEnd().answer("check_updates", {
      version: "v6.45.7",
      download_url: "https://updates.example.test/vantorel-installer.exe",
    });
    backEnd().answer("opener.open_url", null);
    const view = await renderApp();
    expect(await screen.findByText(wholeText("New installer version v6.45.7 available"))).toBeTruthy();
    view.rerender(<App />);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Download" })));
    expect(backEnd().calls.at(-1)).toEqual({
      command: "opener.open_url",
      args: { url: "https://updates.example.test/vantorel-installer.exe" },
    });
    expect(screen.queryByText(wholeText("New installer version v6.45.7 available"))).toBeNull();
    // Re-rendering and mounting the page's content again ask once in all.
    view.unmount();
    await renderApp();
    expect(
      backEnd()
        .commands()
        .filter((command) => command === "check_updates"),
    ).toHaveLength(1);
  });

  it.each<[string, () => unknown, "info" | "warn", string]>([
    ["no newer version", () => null, "info", "No new installer version available (or the check was skipped)."],
    ["a failed check", () => Promise.reject("update check failed: GET x"), "warn", "Update check failed:"],
  ])("shows nothing for %s", async (_, answer, level, message) => {
    const log = vi.spyOn(console, level).mockImplementation(() => {});
    backEnd().answer("check_updates", answer);
    await renderApp();
    await waitFor(() =>
      expect(log).toHaveBeenCalledWith(message, ...(level === "warn" ? ["update check failed: GET x"] : [])),
    );
    expect(document.querySelectorAll(".notification")).toHaveLength(0);
  });
});
