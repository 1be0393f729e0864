// @vitest-environment node
import { describe, expect, it } from "vitest";

import { privacyNoticeUrl, termsOfUseUrl } from "./links";

describe("terms and privacy pages", () => {
  it.each([
    ["en", ""],
    ["de", "/de"],
    ["de-CH", "/de-ch"],
    ["DE-ch", "/de-ch"],
    ["fr", "/fr"],
    ["fr-CH", ""],
    ["es", "/es"],
    ["es-MX", ""],
    ["it", "/it"],
    ["tr", "/tr"],
    ["uk", "/ua"],
    ["en-GB", ""],
    ["ja", ""],
    ["constructor", ""],
  ])("%s links the pages under %j", (locale, segment) => {
    expect(termsOfUseUrl(locale)).toBe(`https://www.vantorel.com${segment}/terms-of-use`);
    expect(privacyNoticeUrl(locale)).toBe(`https://www.vantorel.com${segment}/privacy-notice`);
  });
});
