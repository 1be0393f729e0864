import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import "../testing/blobText";
import { installFakeBackEnd, type FakeBackEnd } from "../testing/fakeBackEnd";
import { DropZone, type DroppedFiles } from "./DropZone";
import { filesOfWindowDrop, UnreadableDroppedFile, windowDropOf } from "./windowFileDrops";

// Base64 as the window sends a file's bytes.
const encoded = (text: string) => btoa(String.fromCharCode(...new TextEncoder().encode(text)));

describe("filesOfWindowDrop", () => {
  it("gives each dropped file as a File of its bytes", async () => {
    const [file] = filesOfWindowDrop({ files: [{ name: "config.yaml", bytes: encoded("settings: {} # ü\n") }] });
    expect(file.name).toBe("config.yaml");
    expect(file.size).toBe(18);
    expect(await file.text()).toBe("settings: {} # ü\n");
  });

  it.each([
    ["not_found", "not_found"],
    ["no_permission", "no_permission"],
    ["not_regular", "not_regular"],
    ["too_large", "too_large"],
    ["unreadable", "unreadable"],
    ["a code the page does not know", "unreadable"],
  ])("gives a file the window could not read (%s) a read that fails with its code", async (code, failure) => {
    const [file] = filesOfWindowDrop({ files: [{ name: "locked.yaml", error: code }] });
    expect(file.name).toBe("locked.yaml");
    const read = file.text();
    await expect(read).rejects.toBeInstanceOf(UnreadableDroppedFile);
    await expect(read).rejects.toMatchObject({ failure });
  });

  it.each([null, {}, { files: "x" }, { files: [{ bytes: "YQ==" }, { name: 3 }] }])(
    "takes nothing from %j",
    (payload) => {
      expect(filesOfWindowDrop(payload)).toEqual([]);
    },
  );
});

describe("windowDropOf", () => {
  it.each([
    [
      "the names of the first few refused files and how many there were",
      { files: [], refused: ["a.txt", "b.txt"], refused_count: 300 },
      { refused: { names: ["a.txt", "b.txt"], count: 300 }, tooManyItems: null },
    ],
    [
      "never fewer refused than named",
      { refused: ["a.txt", 3, "b.txt"], refused_count: 1 },
      { refused: { names: ["a.txt", "b.txt"], count: 2 }, tooManyItems: null },
    ],
    [
      "a drop of more items than the window looks at",
      { too_many_items: 20000 },
      { refused: { names: [], count: 0 }, tooManyItems: 20000 },
    ],
    [
      "nothing from what is not the window's",
      { refused: "a.txt", refused_count: "300", too_many_items: 1.5 },
      { refused: { names: [], count: 0 }, tooManyItems: null },
    ],
    ["nothing from nothing", null, { refused: { names: [], count: 0 }, tooManyItems: null }],
  ])("reads %s", (_, payload, expected) => {
    const { refused, tooManyItems } = windowDropOf(payload);
    expect({ refused, tooManyItems }).toEqual(expected);
  });
});

describe("DropZone and the window's drops", () => {
  let backEnd: FakeBackEnd;
  beforeEach(() => {
    backEnd = installFakeBackEnd();
  });
  afterEach(() => {
    cleanup();
    backEnd.remove();
  });

  async function zone(enabled: boolean) {
    const onDrop = vi.fn();
    const view = render(
      <DropZone
        enabled={enabled}
        accepts={(file) => file.name.endsWith(".yaml")}
        overlayText="Drop here"
        onDrop={onDrop}
      >
        <p>page</p>
      </DropZone>,
    );
    await vi.waitFor(() => expect(backEnd.listeners()).toBe(2));
    return { onDrop, view };
  }
  const emit = (event: string, payload: unknown) => act(() => backEnd.emit(event, payload));
  const files = {
    files: [{ name: "a.yaml", bytes: encoded("a: 1\n") }],
    refused: ["notes.txt"],
    refused_count: 1,
  };
  const handed = (onDrop: ReturnType<typeof vi.fn>) =>
    onDrop.mock.calls.map(([dropped]) => {
      const { accepted, refused, tooManyItems } = dropped as DroppedFiles;
      return { accepted: accepted.map((file) => file.name), refused, tooManyItems };
    });

  it("shows its overlay while files are over the window and hands over what is dropped", async () => {
    const { onDrop } = await zone(true);
    emit("window-file-drag", { over: true });
    expect(screen.getByText("Drop here")).toBeTruthy();
    emit("window-file-drag", { over: false });
    expect(screen.queryByText("Drop here")).toBeNull();
    emit("window-file-drop", files);
    expect(handed(onDrop)).toEqual([
      { accepted: ["a.yaml"], refused: { names: ["notes.txt"], count: 1 }, tooManyItems: null },
    ]);
  });

  it("hands over how many files the window refused beyond those it named, and a drop too large, but no empty one", async () => {
    const { onDrop } = await zone(true);
    emit("window-file-drop", { files: [{ name: "b.yml", bytes: encoded("b: 1\n") }], refused: [], refused_count: 0 });
    emit("window-file-drop", { files: [], refused: ["a.txt", "b.txt"], refused_count: 300 });
    emit("window-file-drop", { too_many_items: 20000 });
    emit("window-file-drop", { files: [], refused: [], refused_count: 0 });
    expect(handed(onDrop)).toEqual([
      // The zone's own rule, not the window's, says what it accepts.
      { accepted: [], refused: { names: ["b.yml"], count: 1 }, tooManyItems: null },
      { accepted: [], refused: { names: ["a.txt", "b.txt"], count: 300 }, tooManyItems: null },
      { accepted: [], refused: { names: [], count: 0 }, tooManyItems: 20000 },
    ]);
  });

  it("tells the window whether it takes files, as it changes, and that it takes none once gone", async () => {
    const told = () =>
      backEnd.calls.filter((call) => call.command === "event.emit").map((call) => call.args.payload as unknown);
    const { view } = await zone(false);
    const rendered = (enabled: boolean) => (
      <DropZone enabled={enabled} accepts={() => true} overlayText="Drop here" onDrop={() => {}}>
        <p>page</p>
      </DropZone>
    );
    expect(told().at(-1)).toEqual({ enabled: false });
    view.rerender(rendered(true));
    expect(told().at(-1)).toEqual({ enabled: true });
    view.unmount();
    expect(told().at(-1)).toEqual({ enabled: false });
    expect(
      new Set(backEnd.calls.filter((call) => call.command === "event.emit").map((call) => call.args.event)),
    ).toEqual(new Set(["window-file-drop-zone"]));
  });

  it("takes nothing while disabled, and stops listening once gone", async () => {
    const { onDrop, view } = await zone(false);
    emit("window-file-drag", { over: true });
    expect(screen.queryByText("Drop here")).toBeNull();
    emit("window-file-drop", files);
    expect(onDrop).not.toHaveBeenCalled();
    view.unmount();
    expect(backEnd.listeners()).toBe(0);
  });
});
