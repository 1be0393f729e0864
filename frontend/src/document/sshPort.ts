// The one reading of the SSH port text, used wherever the page sends a port
// or looks a machine up by it: nothing or an empty text is 22; an optional
// "+" and decimal digits with a value from 1 to 65535 is that port; anything
// else (0, above 65535, a sign alone, a minus, a fraction, letters, blanks)
// is no port, and the page refuses it at the field.
export const DEFAULT_SSH_PORT = 22;

export const SSH_PORT_ERROR = "Validation.SshPortInvalid";

export function readSshPort(text: string | null | undefined): number | null {
  if (text === undefined || text === null || text === "") return DEFAULT_SSH_PORT;
  const match = /^\+?([0-9]+)$/.exec(text);
  if (!match) return null;
  const port = Number(match[1]);
  return port >= 1 && port <= 65535 ? port : null;
}
