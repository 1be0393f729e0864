// Reads an imported file's text as exactly one YAML document.
import { parseAllDocuments } from "yaml";

// A configuration is a few kilobytes; anything near this is no configuration
// and is refused before the reader spends work on it.
export const IMPORT_SIZE_LIMIT_BYTES = 1024 * 1024;

export class YamlReadError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "YamlReadError";
  }
}

// The core schema, as the back end reads its documents; an alias may stand
// for at most a few nodes, so a small file cannot expand into a large value.
export function parseSingleYamlDocument(text: string): unknown {
  const parsed = parseAllDocuments(text, { prettyErrors: true, uniqueKeys: true });
  const documents = Array.isArray(parsed) ? parsed : [parsed];
  if (documents.length === 0) throw new YamlReadError("expected a document, but the input is empty");
  if (documents.length > 1) throw new YamlReadError("expected a single document in the stream, but found more");
  const [document] = documents;
  const fault = document.errors[0];
  if (fault) throw new YamlReadError(firstLine(fault.message));
  try {
    return document.toJS({ maxAliasCount: 100 });
  } catch (error) {
    // An alias to no anchor, or one that expands too far.
    throw new YamlReadError(error instanceof Error ? error.message : String(error));
  }
}

// The reader's message names the line and column on its first line and
// quotes the text below it.
function firstLine(message: string): string {
  const line = message.split("\n", 1)[0] ?? message;
  return line.replace(/:$/, "");
}
