// Reads an imported file's text as exactly one YAML document (the core
// schema, as the back end reads its documents), within bounds that a
// configuration never comes near: the file is the operator's, but it may be
// anything, and the reader must answer within a couple of seconds whatever it
// holds.
import { Composer, CST, isAlias, isMap, isScalar, isSeq, Lexer, Parser, Scalar, type Node } from "yaml";

import type { YamlFault, YamlReading } from "./yamlFaults";

// The reader costs a few microseconds a token (several times that while the
// engine's compiler is cold, as it is in a fresh worker) and a configuration
// holds a few thousand: past this many the file is refused as it is lexed,
// before the parser spends any work on it.
export const TOKEN_LIMIT = 30_000;

// Mappings and lists nested deeper than this are refused, aliases counted
// where they are used, as the back end counts them. Lists and mappings in
// flow style, and those a line opens one in another, are counted as the file
// is lexed, and the parser's own stack as it parses: nothing recurses over a
// nesting deeper than this.
export const NESTING_LIMIT = 128;

// Aliases are shared, not copied, but whatever walks the value walks the
// expanded tree: it may hold at most this many times the nodes written in the
// file (and never less than the floor, so that small files use anchors
// freely).
export const EXPANSION_FACTOR = 4;
export const EXPANSION_FLOOR = 10_000;

// Nor may its texts add up to more than this many times the file's length
// (or the floor): an alias of a long text costs one node, yet whatever copies
// the value (the worker's answer to the page is one) copies the text again.
export const TEXT_EXPANSION_FLOOR = 1024 * 1024;

// The parser's stack holds the document and, above the collections, the node
// it is building.
const PARSER_STACK_SLACK = 2;

class Refusal {
  constructor(readonly fault: YamlFault) {}
}

function reader(message: string): YamlReading {
  return { ok: false, fault: { kind: "reader", message } };
}

function quotedKey(value: unknown): string {
  const text = JSON.stringify(String(value));
  return text.length > 42 ? `${text.slice(0, 40)}…"` : text;
}

// Line and column (from 1) of an offset into the text.
function positionIn(text: string, offset: number): { line: number; column: number } {
  let line = 1;
  let lineStart = 0;
  for (let at = text.indexOf("\n"); at !== -1 && at < offset; at = text.indexOf("\n", at + 1)) {
    line += 1;
    lineStart = at + 1;
  }
  return { line, column: offset - lineStart + 1 };
}

// The lexer's markers of what follows, which stand for no text of the file.
const MARKERS = new Set<string>([CST.DOCUMENT, CST.SCALAR, CST.FLOW_END]);

// Whether a lexeme is part of a document's content: not a marker, a comment,
// a directive, white space or a document's end.
function isContent(lexeme: string): boolean {
  if (MARKERS.has(lexeme) || lexeme === CST.BOM || lexeme === "...") return false;
  return !"#%\n\r \t".includes(lexeme[0] ?? "#");
}

const MORE_THAN_ONE_DOCUMENT = "expected a single document in the stream, but found more";

// Reads the text, or names the first reason it cannot be read.
export function readYamlDocument(text: string): YamlReading {
  const position = (offset: number) => positionIn(text, offset);
  const tooDeep = (offset: number): YamlReading => ({
    ok: false,
    fault: { kind: "tooDeep", limit: NESTING_LIMIT, ...position(offset) },
  });

  const lexemes: string[] = [];
  let offset = 0;
  let flowDepth = 0;
  // Each "- " or "? " after another on one line opens a nested collection.
  let indicatorsOnLine = 0;
  let documentBegun = false;
  for (const lexeme of new Lexer().lex(text)) {
    if (lexemes.length === TOKEN_LIMIT) return { ok: false, fault: { kind: "tooManyTokens", limit: TOKEN_LIMIT } };
    lexemes.push(lexeme);
    // A start marker after a document has begun starts another: refused as
    // it is met (the parser below finds the other ways a second one starts).
    if (lexeme === "---") {
      if (documentBegun) return reader(MORE_THAN_ONE_DOCUMENT);
      documentBegun = true;
    } else if (!documentBegun && isContent(lexeme)) {
      documentBegun = true;
    }
    if (lexeme === "[" || lexeme === "{") {
      flowDepth += 1;
      if (flowDepth > NESTING_LIMIT) return tooDeep(offset);
    } else if (lexeme === "]" || lexeme === "}") {
      flowDepth = Math.max(0, flowDepth - 1);
    } else if (lexeme === "-" || lexeme === "?") {
      indicatorsOnLine += 1;
      if (indicatorsOnLine > NESTING_LIMIT) return tooDeep(offset);
    } else if (lexeme === "\n" || lexeme === "\r\n") {
      indicatorsOnLine = 0;
    }
    if (!MARKERS.has(lexeme)) offset += lexeme.length;
  }

  const parser = new Parser();
  const tokens: CST.Token[] = [];
  let documents = 0;
  const take = (produced: Iterable<CST.Token>) => {
    for (const token of produced) {
      if (token.type === "document") documents += 1;
      tokens.push(token);
    }
  };
  for (const lexeme of lexemes) {
    take(parser.next(lexeme));
    if (parser.stack.length > NESTING_LIMIT + PARSER_STACK_SLACK) return tooDeep(parser.offset);
    // A second document is refused as it starts, not after it was parsed.
    if (documents > 0 && parser.stack[0]?.type === "document") break;
  }
  if (documents > 0 && parser.stack[0]?.type === "document") documents += 1;
  else take(parser.end());
  if (documents > 1) return reader(MORE_THAN_ONE_DOCUMENT);

  // The duplicate keys are looked for below, in one pass: the composer's own
  // check compares every key with every earlier one.
  const composed = [...new Composer({ uniqueKeys: false }).compose(tokens)];
  if (composed.length === 0) return reader("expected a document, but the input is empty");
  const [document] = composed;
  const fault = document.errors[0];
  if (fault) {
    const { line, column } = position(fault.pos[0]);
    return reader(`${fault.message} at line ${line}, column ${column}`);
  }
  try {
    const limit = {
      nodes: Math.max(EXPANSION_FLOOR, EXPANSION_FACTOR * nodesWritten(document.contents)),
      characters: Math.max(TEXT_EXPANSION_FLOOR, EXPANSION_FACTOR * text.length),
    };
    return { ok: true, value: new Expansion(text, position, limit).read(document.contents) };
  } catch (error) {
    if (error instanceof Refusal) return { ok: false, fault: error.fault };
    throw error;
  }
}

interface Anchored {
  value: unknown;
  // Nodes, characters of text and levels of nesting it stands for wherever
  // an alias names it.
  size: number;
  characters: number;
  height: number;
  done: boolean;
}

interface Read {
  value: unknown;
  size: number;
  characters: number;
  height: number;
}

interface Limit {
  nodes: number;
  characters: number;
}

// The nodes the file writes, an alias counting as one.
function nodesWritten(root: Node | null): number {
  let count = 0;
  const waiting: (Node | null)[] = [root];
  for (let node = waiting.pop(); node !== undefined; node = waiting.pop()) {
    count += 1;
    if (isMap(node)) for (const pair of node.items) waiting.push(pair.key as Node | null, pair.value as Node | null);
    else if (isSeq(node)) waiting.push(...(node.items as (Node | null)[]));
  }
  return count;
}

// The document's tree as plain values: anchors followed (the value shared,
// not copied), duplicate keys and keys that are lists or mappings refused,
// and the nesting and the expanded size, in nodes and in characters of text,
// counted as it goes, so a tree past the limit is refused before more work is
// spent on it.
class Expansion {
  private readonly anchors = new Map<string, Anchored>();
  private expanded = 0;
  private characters = 0;

  constructor(
    private readonly text: string,
    private readonly position: (offset: number) => { line: number; column: number },
    private readonly limit: Limit,
  ) {}

  read(root: Node | null): unknown {
    return this.node(root, 0).value;
  }

  private grow(size: number, characters: number) {
    this.expanded += size;
    if (this.expanded > this.limit.nodes) throw new Refusal({ kind: "expandsTooFar", limit: this.limit.nodes });
    this.characters += characters;
    if (this.characters > this.limit.characters) {
      throw new Refusal({ kind: "expandsTooLong", limit: this.limit.characters });
    }
  }

  // A list or mapping as a key would name its property by its whole text,
  // every alias in it spelt out; a configuration's keys are never such.
  private collectionKey(node: Node): Refusal {
    return new Refusal({ kind: "collectionKey", ...this.position(node.range?.[0] ?? 0) });
  }

  // A configuration's texts are UTF-8, which has no form for half of a
  // UTF-16 surrogate pair: such a text could be read here but never sent to
  // the back end, whose JSON reader refuses it.
  private refuseLoneSurrogate(value: string, node: Scalar) {
    const lone = LONE_SURROGATE.exec(value);
    if (!lone) return;
    const start = node.range?.[0] ?? 0;
    const source = this.text.slice(start, node.range?.[1] ?? start);
    const unitsBefore = value.slice(0, lone.index).match(SURROGATES)?.length ?? 0;
    const offset = start + (surrogateSources(source, node.type === Scalar.QUOTE_DOUBLE)[unitsBefore] ?? 0);
    const code = `\\u${lone[0].charCodeAt(0).toString(16).toUpperCase()}`;
    throw new Refusal({ kind: "loneSurrogate", code, ...this.position(offset) });
  }

  private tooDeep(node: Node): Refusal {
    return new Refusal({ kind: "tooDeep", limit: NESTING_LIMIT, ...this.position(node.range?.[0] ?? 0) });
  }

  // `enclosing`: the collections around the node.
  private node(node: Node | null, enclosing: number): Read {
    if (node === null) {
      this.grow(1, 0);
      return { value: null, size: 1, characters: 0, height: 0 };
    }
    if (isAlias(node)) {
      const anchored = this.anchors.get(node.source);
      if (!anchored) {
        throw new Refusal({
          kind: "reader",
          message: `Unresolved alias (the anchor must be set before the alias): ${node.source}`,
        });
      }
      // An alias inside the node it names would repeat it without end.
      if (!anchored.done) throw new Refusal({ kind: "expandsTooFar", limit: this.limit.nodes });
      if (enclosing + anchored.height > NESTING_LIMIT) throw this.tooDeep(node);
      this.grow(anchored.size, anchored.characters);
      return anchored;
    }
    let anchored: Anchored | undefined;
    if (node.anchor) {
      anchored = { value: undefined, size: 0, characters: 0, height: 0, done: false };
      this.anchors.set(node.anchor, anchored);
    }
    const read = this.content(node, enclosing);
    if (anchored) Object.assign(anchored, read, { done: true });
    return read;
  }

  private content(node: Node, enclosing: number): Read {
    if (isScalar(node)) {
      if (typeof node.value === "string") this.refuseLoneSurrogate(node.value, node);
      const characters = typeof node.value === "string" ? node.value.length : 0;
      this.grow(1, characters);
      return { value: node.value, size: 1, characters, height: 0 };
    }
    this.grow(1, 0);
    if (enclosing + 1 > NESTING_LIMIT) throw this.tooDeep(node);
    let size = 1;
    let characters = 0;
    let height = 0;
    const add = (read: Read) => {
      size += read.size;
      characters += read.characters;
      height = Math.max(height, read.height);
      return read.value;
    };
    if (isSeq(node)) {
      const items = node.items.map((item) => add(this.node(item as Node | null, enclosing + 1)));
      return { value: items, size, characters, height: height + 1 };
    }
    if (isMap(node)) {
      const mapping: Record<string, unknown> = {};
      const seen = new Set<unknown>();
      for (const pair of node.items) {
        const key = pair.key as Node | null;
        if (isMap(key) || isSeq(key)) throw this.collectionKey(key);
        const keyValue = add(this.node(key, enclosing + 1));
        // An alias may name a list or mapping too; what is left is a scalar
        // (or null), compared by value as the composer compares scalars.
        if (keyValue !== null && typeof keyValue === "object") throw this.collectionKey(key as Node);
        if (key !== null) {
          if (seen.has(keyValue)) {
            throw new Refusal({
              kind: "duplicateKey",
              key: quotedKey(keyValue),
              ...this.position(key.range?.[0] ?? 0),
            });
          }
          seen.add(keyValue);
        }
        const name = keyText(keyValue);
        const value = add(this.node(pair.value as Node | null, enclosing + 1));
        // A key named "__proto__" is a key like any other: defined, since
        // assigning it would set the object's prototype.
        if (name === "__proto__") {
          Object.defineProperty(mapping, name, { value, writable: true, enumerable: true, configurable: true });
        } else {
          mapping[name] = value;
        }
      }
      return { value: mapping, size, characters, height: height + 1 };
    }
    throw new Refusal({ kind: "reader", message: `Unexpected YAML node at offset ${node.range?.[0] ?? 0}` });
  }
}

// Matched code unit by code unit: a high surrogate not followed by a low
// one, or a low one not preceded by a high one.
const LONE_SURROGATE = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/;
const SURROGATES = /[\uD800-\uDFFF]/g;

// Where in a scalar's source each surrogate code unit of its value comes
// from, in order: an escape of a double-quoted scalar (\u, and \U, which
// gives two for a character beyond the first 65,536) or a surrogate written
// as it is. Nothing else in YAML makes or removes one, so the n-th surrogate
// of the value is the n-th found here, however the lines were folded.
function surrogateSources(source: string, escapes: boolean): number[] {
  const offsets: number[] = [];
  const pattern = escapes ? /\\(?:u([0-9a-fA-F]{4})|U([0-9a-fA-F]{8})|[^])|[\uD800-\uDFFF]/g : SURROGATES;
  for (const match of source.matchAll(pattern)) {
    const code = match[1] ?? match[2];
    if (code === undefined) {
      if (match[0].length === 1) offsets.push(match.index);
      continue;
    }
    const value = parseInt(code, 16);
    if (value > 0xffff) offsets.push(match.index, match.index);
    else if (value >= 0xd800 && value <= 0xdfff) offsets.push(match.index);
  }
  return offsets;
}

// A mapping's key (a scalar) as the name of a plain object's property.
function keyText(key: unknown): string {
  if (key === null || key === undefined) return "";
  return String(key);
}
