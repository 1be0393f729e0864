import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";

import { App } from "../App";
import { termsOfUseUrl } from "../links";
import { setUpAppBackEnd } from "../testing/appBackEnd";

const backEnd = setUpAppBackEnd();

const DOWNLOAD = "https://updates.example.test/vantorel-installer.exe";

describe("an address the system cannot open", () => {
  it.each<[string, string, () => Promise<void>]>([
    [
      "a click on a link",
      termsOfUseUrl("de"),
      async () => {
        const link = await screen.findByRole("link", { name: "Allgemeinen Geschäftsbedingungen" });
        let followed = true;
        await act(async () => {
          followed = fireEvent.click(link);
        });
        // The page never follows it itself: the window would refuse it.
        expect(followed).toBe(false);
      },
    ],
    [
      "the update's download",
      DOWNLOAD,
      async () => {
        await act(async () => fireEvent.click(await screen.findByRole("button", { name: "Herunterladen" })));
      },
    ],
  ])("after %s shows a notice in the page's language with the address to copy", async (_, address, open) => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    backEnd().answer("get_system_locales", ["de-DE"]);
    backEnd().answer("check_updates", { version: "v9.0.0", download_url: DOWNLOAD });
    backEnd().answer("opener.open_url", () => Promise.reject(`Failed to open ${address}: Operation not supported`));
    render(<App />);
    await screen.findByRole("navigation");

    await open();

    expect(backEnd().calls.filter((call) => call.command === "opener.open_url")).toEqual([
      { command: "opener.open_url", args: { url: address } },
    ]);
    const notice = await screen.findByRole("alert");
    const message =
      "Die Adresse konnte auf diesem Computer nicht geöffnet werden. Kopieren Sie sie in einen Webbrowser:";
    expect((within(notice).getByRole("textbox", { name: message }) as HTMLInputElement).value).toBe(address);
    expect(within(notice).getByRole("button", { name: "Schließen" })).toBeTruthy();
    // The back end's English reason stays in the log.
    expect(notice.textContent).not.toContain("Operation not supported");
  });

  it("shows nothing when the address opened", async () => {
    backEnd().answer("opener.open_url", null);
    render(<App />);
    fireEvent.click(await screen.findByRole("link", { name: "Terms & Conditions" }));
    await act(async () => {});
    expect(backEnd().calls.at(-1)).toEqual({ command: "opener.open_url", args: { url: termsOfUseUrl("en") } });
    expect(document.querySelectorAll(".notification")).toHaveLength(0);
    // The link stayed a link to its address, and the terms box unticked.
    expect(screen.getByRole("link", { name: "Terms & Conditions" }).getAttribute("href")).toBe(termsOfUseUrl("en"));
    expect((screen.getByRole("checkbox", { name: /I accept the/ }) as HTMLInputElement).checked).toBe(false);
  });
});
