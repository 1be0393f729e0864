// How the resource probe names a machine in its answer: the address in the
// standard text form of a socket address, a colon and the port. IPv4 stays
// in its dotted form; an IPv6 address is written in brackets, lower case,
// with the longest run of two or more zero groups shortened to "::", and
// an IPv4 tail only in the two forms the C library prints (::ffff:a.b.c.d
// and ::a.b.c.d). Looking a row up under anything else would leave a
// machine that answered "untested".

function parseIpv4(text: string): number[] | null {
  const parts = text.split(".");
  if (parts.length !== 4) return null;
  const bytes: number[] = [];
  for (const part of parts) {
    // No leading zeros, as the back end's reader has it.
    if (!/^(0|[1-9][0-9]{0,2})$/.test(part)) return null;
    const value = Number(part);
    if (value > 255) return null;
    bytes.push(value);
  }
  return bytes;
}

// The eight 16-bit groups of an IPv6 address, or null.
export function parseIpv6(text: string): number[] | null {
  const halves = text.split("::");
  if (halves.length > 2) return null;
  const groupsOf = (half: string): number[] | null => {
    if (half === "") return [];
    const words: number[] = [];
    const parts = half.split(":");
    for (let index = 0; index < parts.length; index++) {
      const part = parts[index];
      if (index === parts.length - 1 && part.includes(".")) {
        const bytes = parseIpv4(part);
        if (!bytes) return null;
        words.push((bytes[0] << 8) | bytes[1], (bytes[2] << 8) | bytes[3]);
      } else if (/^[0-9a-fA-F]{1,4}$/.test(part)) {
        words.push(parseInt(part, 16));
      } else {
        return null;
      }
    }
    return words;
  };
  const head = groupsOf(halves[0]);
  const tail = halves.length === 2 ? groupsOf(halves[1]) : [];
  if (!head || !tail) return null;
  // An IPv4 tail belongs at the very end only.
  if (halves.length === 2 && halves[0].includes(".")) return null;
  if (halves.length === 1) return head.length === 8 ? head : null;
  const missing = 8 - head.length - tail.length;
  if (missing < 1) return null;
  return [...head, ...new Array<number>(missing).fill(0), ...tail];
}

export function formatIpv6(words: readonly number[]): string {
  // The longest run of zero groups (the first of equal ones), if two or more.
  let bestStart = -1;
  let bestLength = 0;
  for (let index = 0; index < 8;) {
    if (words[index] !== 0) {
      index++;
      continue;
    }
    let end = index;
    while (end < 8 && words[end] === 0) end++;
    if (end - index > bestLength) {
      bestStart = index;
      bestLength = end - index;
    }
    index = end;
  }
  if (bestLength < 2) bestStart = -1;

  const ipv4Tail = bestStart === 0 && (bestLength === 6 || (bestLength === 5 && words[5] === 0xffff));
  let text = "";
  for (let index = 0; index < 8; index++) {
    if (index === bestStart) {
      text += "::";
      index += bestLength - 1;
      continue;
    }
    if (text !== "" && !text.endsWith(":")) text += ":";
    if (ipv4Tail && index === 6) {
      text += [words[6] >> 8, words[6] & 0xff, words[7] >> 8, words[7] & 0xff].join(".");
      break;
    }
    text += words[index].toString(16);
  }
  return text;
}

// The name the probe's answer gives the machine typed as `hostname` when it
// is reached on `port`. Blanks around the address are not part of it; a
// text that is no IP address is returned as it is (the probe refuses it).
export function machineKey(hostname: string, port: number): string {
  const host = hostname.trim();
  const bracketed = /^\[([^\]]*)\]$/.exec(host);
  if (bracketed) {
    // A zone (fe80::1%eth0) names an interface of this computer and is not
    // part of the answer's name.
    const words = parseIpv6(bracketed[1].split("%")[0]);
    if (words) return `[${formatIpv6(words)}]:${port}`;
  }
  return `${host}:${port}`;
}
