import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";

import { App } from "../App";
import { createI18n } from "../i18n";

describe("WizardLayout", () => {
  it("shows the step bar and lets only visited steps be selected", async () => {
    const i18n = await createI18n("en");
    await act(async () => {
      render(<App i18n={i18n} />);
    });
    const nav = screen.getByRole("navigation", { name: "Installation steps" });
    const buttons = nav.querySelectorAll("button");
    expect([...buttons].map((button) => button.textContent)).toEqual([
      "1Welcome",
      "2Apps",
      "3Infrastructure",
      "4Configuration",
      "5Review",
      "6Install",
    ]);
    expect([...buttons].map((button) => button.disabled)).toEqual([true, true, true, true, true, true]);

    fireEvent.click(screen.getByRole("button", { name: "Next" }));
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Apps");
    expect(buttons[0].disabled).toBe(false);
    expect(buttons[2].disabled).toBe(true);

    fireEvent.click(screen.getByRole("button", { name: "Back" }));
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Welcome");
    // Apps was never completed, so it cannot be chosen from Welcome.
    expect(buttons[1].disabled).toBe(true);
  });
});
