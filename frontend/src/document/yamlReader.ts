// The page's side of the configuration import's YAML reader. Each file is
// read in a worker of its own, which alone carries the YAML library: the
// page starts without it, and the window keeps painting while a file is read.
import type { YamlReading } from "./yamlFaults";

// A configuration is a few kilobytes; anything near this is no configuration
// and is refused before the reader spends work on it.
export const IMPORT_SIZE_LIMIT_BYTES = 1024 * 1024;

// The reader answers any file under the size limit within a couple of
// seconds; a worker still busy long after that is stopped.
export const READ_TIME_LIMIT_MS = 15_000;

// A file the reader refuses is an answer; a failure of the worker itself (it
// could not be loaded, or the reader threw) rejects with no message of its
// own, so the operator reads the import's general failure.
export async function readYamlText(text: string): Promise<YamlReading> {
  const worker = new Worker(new URL("./yamlWorker.ts", import.meta.url), { type: "module" });
  try {
    return await new Promise<YamlReading>((resolve, reject) => {
      const timer = setTimeout(
        () => resolve({ ok: false, fault: { kind: "timedOut", seconds: READ_TIME_LIMIT_MS / 1000 } }),
        READ_TIME_LIMIT_MS,
      );
      worker.onmessage = (event: MessageEvent<YamlReading>) => {
        clearTimeout(timer);
        resolve(event.data);
      };
      worker.onerror = (event) => {
        clearTimeout(timer);
        event.preventDefault();
        console.error("The configuration reader failed:", event.message);
        reject(new Error());
      };
      worker.postMessage(text);
    });
  } finally {
    worker.terminate();
  }
}
