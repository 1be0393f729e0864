// @vitest-environment node
import { describe, expect, it } from "vitest";

import { matchLocale } from "./localeMatching";

describe("matchLocale", () => {
  it.each([
    [["de-CH", "en-US"], "de-CH"],
    [["de-DE"], "de"],
    [["zh-TW"], "zh-Hant"],
    [["zh-HK"], "zh-Hant"],
    [["zh-CN"], "zh"],
    [["pt-PT"], "pt"],
    [["pt-BR"], "pt-BR"],
    [["fr-CA"], "fr"],
    [["sr-RS"], "sr"],
    [["en-US"], "en"],
    [["EN-gb"], "en-GB"],
    [["ZH-hant"], "zh-Hant"],
    [["xx-YY", "fr-CA"], "fr"],
    [["qaa"], "en"],
    [["not a tag"], "en"],
    [[], "en"],
  ])("%j gives %s", (tags, expected) => {
    expect(matchLocale(tags)).toBe(expected);
  });
});
