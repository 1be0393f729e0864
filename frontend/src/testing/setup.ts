import { configure } from "@testing-library/react";

// The suites run beside builds and other tests on a shared machine: a page
// that takes more than the library's one second to show something is slow,
// not wrong.
configure({ asyncUtilTimeout: 10_000 });

// The unit tests' DOM has no workers: the configuration reader's worker runs
// on the test's own thread, answering as a worker does (later, by message).
if (typeof Worker === "undefined") {
  class InThreadReader {
    onmessage: ((event: { data: unknown }) => void) | null = null;
    onerror: ((event: unknown) => void) | null = null;
    private ended = false;

    constructor(url: URL) {
      if (!url.pathname.endsWith("/yamlWorker.ts")) throw new Error(`no stand-in for the worker ${url.href}`);
    }

    postMessage(text: string) {
      void import("../document/yamlDocument").then(({ readYamlDocument }) => {
        const reading = readYamlDocument(text);
        if (!this.ended) this.onmessage?.({ data: reading });
      });
    }

    terminate() {
      this.ended = true;
    }
  }
  globalThis.Worker = InThreadReader as unknown as typeof Worker;
}
