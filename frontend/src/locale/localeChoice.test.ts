import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { resetBridgeForTests } from "../bridge";
import { chooseStartupLocale, LOCALE_STORAGE_KEY, persistLocaleChoice } from "./localeChoice";

function answerSystemLocales(answer: () => Promise<unknown>) {
  Object.defineProperty(window, "__VANTOREL_IPC__", {
    value: { invoke: vi.fn(answer), subscribe: () => () => {} },
    configurable: true,
  });
  resetBridgeForTests();
}

function preferLanguages(languages: string[]) {
  vi.spyOn(navigator, "languages", "get").mockReturnValue(languages);
}

beforeEach(() => window.localStorage.clear());
afterEach(() => {
  delete (window as { __VANTOREL_IPC__?: unknown }).__VANTOREL_IPC__;
  resetBridgeForTests();
  vi.restoreAllMocks();
});

describe("the locale at start", () => {
  it.each([
    ["a supported tag", "pt-BR", "pt-BR"],
    ["a tag in another case", "PT-br", "de"],
    ["an unsupported tag", "pt-PT", "de"],
  ])("uses the stored choice only when it is exactly a supported tag (%s)", async (_, stored, expected) => {
    window.localStorage.setItem(LOCALE_STORAGE_KEY, stored);
    answerSystemLocales(async () => ["de-AT"]);
    expect(await chooseStartupLocale()).toBe(expected);
  });

  it("matches the web view's languages when the system lists none or cannot be asked", async () => {
    preferLanguages(["fr-CA", "en"]);
    answerSystemLocales(async () => []);
    expect(await chooseStartupLocale()).toBe("fr");

    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    answerSystemLocales(async () => Promise.reject("Command get_system_locales not found"));
    expect(await chooseStartupLocale()).toBe("fr");
    expect(warn).toHaveBeenCalledWith("Failed to read system locales:", "Command get_system_locales not found");
  });

  it("takes the system's first matching language over the web view's", async () => {
    preferLanguages(["fr-CA"]);
    answerSystemLocales(async () => ["qaa", "zh-TW", "de"]);
    expect(await chooseStartupLocale()).toBe("zh-Hant");
  });
});

describe("remembering a pick", () => {
  it("stores a pick that differs from the system's language and forgets one that equals it", async () => {
    answerSystemLocales(async () => ["de-DE"]);
    await persistLocaleChoice("ar");
    expect(window.localStorage.getItem(LOCALE_STORAGE_KEY)).toBe("ar");
    await persistLocaleChoice("de");
    expect(window.localStorage.getItem(LOCALE_STORAGE_KEY)).toBeNull();
  });

  it("logs a store that fails and goes on", async () => {
    answerSystemLocales(async () => ["de-DE"]);
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new DOMException("quota", "QuotaExceededError");
    });
    await persistLocaleChoice("ar");
    expect(warn).toHaveBeenCalledWith("Failed to persist locale:", expect.any(DOMException));
  });
});
