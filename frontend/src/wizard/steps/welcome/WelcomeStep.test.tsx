import { cleanup, fireEvent, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";

import { installFakeBackEnd, type FakeBackEnd } from "../../../testing/fakeBackEnd";
import { nextUntil, renderWizard } from "../../../testing/renderWizard";

let backEnd: FakeBackEnd;

beforeEach(() => {
  backEnd = installFakeBackEnd({
    first_time_installation: true,
    get_available_modules: [],
    get_installed_modules: [],
    check_updates: null,
  });
});

afterEach(() => {
  cleanup();
  backEnd.remove();
});

const link = (name: string) => screen.getByRole("link", { name }) as HTMLAnchorElement;

describe("Welcome step", () => {
  it("links the guide, the terms and the privacy notice for the system's browser", async () => {
    renderWizard();
    await screen.findByRole("heading", { level: 1, name: "Welcome to the Vantorel Installer" }, { timeout: 15_000 });
    for (const [name, href] of [
      ["Installation guide", "https://docs.vantorel.com/installer/installation-guide"],
      ["Terms & Conditions", "https://www.vantorel.com/terms-of-use"],
      ["Privacy Notice", "https://www.vantorel.com/privacy-notice"],
    ]) {
      expect(link(name).href).toBe(href);
      expect(link(name).target).toBe("_blank");
      expect(link(name).rel).toBe("noreferrer");
    }
  });

  it("links the Swiss German variant of the terms in de-CH", async () => {
    renderWizard("de-CH");
    await screen.findByRole("heading", { level: 1 }, { timeout: 15_000 });
    expect(document.documentElement.lang).toBe("de-CH");
    const [terms, privacy] = screen.getAllByRole("link").slice(1) as HTMLAnchorElement[];
    expect(terms.href).toBe("https://www.vantorel.com/de-ch/terms-of-use");
    expect(privacy.href).toBe("https://www.vantorel.com/de-ch/privacy-notice");
  });

  it("opens the telemetry notice from Learn more without ticking the box, and closes it", async () => {
    renderWizard();
    const telemetry = (await screen.findByRole(
      "checkbox",
      { name: /Help improve Vantorel Platform/ },
      { timeout: 15_000 },
    )) as HTMLInputElement;
    expect(telemetry.checked).toBe(false);
    fireEvent.click(screen.getByRole("button", { name: "Learn more" }));
    expect(telemetry.checked).toBe(false);
    const notice = screen.getByRole("dialog", { name: "Telemetry privacy notice" });
    expect(within(notice).getByText("The telemetry includes:")).toBeTruthy();
    expect(
      within(notice)
        .getAllByRole("listitem")
        .map((item) => item.textContent),
    ).toEqual([
      expect.stringMatching(/^Installation and update attempts, including the installation mode/),
      "The selected Vantorel Platform modules and their versions",
      expect.stringMatching(/^The selected deployment configuration, including the deployment option/),
      "The selected deployment size, including the number of virtual machines and Kubernetes cluster size",
      expect.stringMatching(/^Technical environment information, including the Installer version/),
      "A unique deployment identifier",
    ]);
    expect(document.activeElement).toBe(within(notice).getByRole("button", { name: "Close" }));
    fireEvent.click(within(notice).getByRole("button", { name: "Close" }));
    expect(screen.queryByRole("dialog")).toBeNull();

    fireEvent.click(screen.getByRole("button", { name: "Learn more" }));
    fireEvent.keyDown(screen.getByRole("dialog"), { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("names the telemetry box by its sentence, and Learn more by its own words outside it", async () => {
    renderWizard("de");
    const telemetry = await screen.findByRole("checkbox", { name: /^Helfen Sie/ }, { timeout: 15_000 });
    const learnMore = screen.getByRole("button", { name: "Mehr erfahren" });
    expect(learnMore.closest("label")).toBeNull();
    expect(telemetry.closest(".check")).toBe(learnMore.closest(".check"));
    // The words around the button still tick the box.
    fireEvent.click(screen.getByText(/^Helfen Sie/));
    expect((telemetry as HTMLInputElement).checked).toBe(true);
  });

  it("keeps both answers when the operator comes back", async () => {
    renderWizard();
    fireEvent.click(await screen.findByRole("checkbox", { name: /Help improve/ }, { timeout: 15_000 }));
    await nextUntil("Select Apps");
    fireEvent.click(screen.getByRole("button", { name: "Back" }));
    expect((screen.getByRole("checkbox", { name: /Help improve/ }) as HTMLInputElement).checked).toBe(true);
    expect((screen.getByRole("checkbox", { name: /I accept the/ }) as HTMLInputElement).checked).toBe(true);
  });
});
