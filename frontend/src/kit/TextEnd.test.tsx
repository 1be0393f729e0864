import { cleanup, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";

import { TextEnd } from "./TextEnd";

// The unit tests' DOM lays nothing out: here every character is 8 pixels
// wide and the copy's box 100.
beforeEach(() => {
  Object.defineProperty(HTMLElement.prototype, "scrollWidth", {
    configurable: true,
    get(this: HTMLElement) {
      return (this.textContent ?? "").length * 8;
    },
  });
  Object.defineProperty(HTMLElement.prototype, "clientWidth", { configurable: true, get: () => 100 });
});

afterEach(() => {
  cleanup();
  delete (HTMLElement.prototype as { scrollWidth?: number }).scrollWidth;
  delete (HTMLElement.prototype as { clientWidth?: number }).clientWidth;
});

const shown = (text: string) => {
  const { container } = render(<TextEnd className="copy" text={text} />);
  return container.querySelector(".copy")?.textContent;
};

describe("the end of a text in a box too narrow for it", () => {
  it.each([
    // Twelve characters are 96 pixels: the whole text, or an ellipsis and
    // the last eleven.
    ["", ""],
    ["~/.ssh/id_ed", "~/.ssh/id_ed"],
    ["~/.ssh/id_rsa", "….ssh/id_rsa"],
    ["/home/operator/.ssh/id_ed25519", "…/id_ed25519"],
  ])("%j shows as %j", (text, expected) => {
    expect(shown(text)).toBe(expected);
  });
});
