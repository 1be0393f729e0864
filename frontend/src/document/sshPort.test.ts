// @vitest-environment node
import { describe, expect, it } from "vitest";

import { readSshPort } from "./sshPort";

describe("the SSH port rule", () => {
  it.each([
    [undefined, 22],
    [null, 22],
    ["", 22],
    ["22", 22],
    ["+22", 22],
    ["022", 22],
    ["1", 1],
    ["2222", 2222],
    ["65535", 65535],
    ["00000000000000000000065535", 65535],
  ])("%j is port %d", (text, port) => {
    expect(readSshPort(text)).toBe(port);
  });

  it.each(["0", "65536", "99999999999999999999", "+", "-22", "22.0", "1e3", "abc", " 22", "22 ", "0x16", "٢٢"])(
    "%j is refused",
    (text) => {
      expect(readSshPort(text)).toBeNull();
    },
  );
});
