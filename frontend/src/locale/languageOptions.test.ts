// @vitest-environment node
import { describe, expect, it } from "vitest";

import { SUPPORTED_LOCALES } from "../i18n";
import { capitaliseFirst, languageLabel, languageOptions } from "./languageOptions";

describe("language selector entries", () => {
  it("names each locale in its own language, else in English, first letter upper-cased", () => {
    expect(languageLabel("de")).toBe("Deutsch");
    expect(languageLabel("fr")).toBe("Français");
    expect(languageLabel("zh-Hant")).toBe("繁體中文");
    expect(languageLabel("de-CH")).toBe("Schweizer Hochdeutsch");
    // No names in Acoli: its English name.
    expect(languageLabel("ach")).toBe("Acoli");
  });

  it("upper-cases by the language's own rules", () => {
    expect(capitaliseFirst("istanbul", "tr")).toBe("İstanbul");
    expect(capitaliseFirst("istanbul", "en")).toBe("Istanbul");
    expect(capitaliseFirst("", "en")).toBe("");
  });

  it("offers every supported locale once, sorted by the shown language's collation", () => {
    for (const shown of ["en", "sv", "ja"]) {
      const options = languageOptions(shown);
      expect(options.map((option) => option.tag).sort()).toEqual([...SUPPORTED_LOCALES].sort());
      const collator = new Intl.Collator(shown);
      for (let index = 1; index < options.length; index++) {
        expect(collator.compare(options[index - 1].label, options[index].label)).toBeLessThanOrEqual(0);
      }
    }
  });
});
