import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import "../testing/blobText";
import { installFakeBackEnd, type FakeBackEnd } from "../testing/fakeBackEnd";
import { DropZone } from "./DropZone";
import { filesOfWindowDrop, UnreadableDroppedFile } from "./windowFileDrops";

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
    files: [
      { name: "a.yaml", bytes: encoded("a: 1\n") },
      { name: "notes.txt", bytes: encoded("x") },
    ],
  };

  it("shows its overlay while files are over the window and hands over what is dropped", async () => {
    const { onDrop } = await zone(true);
    emit("window-file-drag", { over: true });
    expect(screen.getByText("Drop here")).toBeTruthy();
    emit("window-file-drag", { over: false });
    expect(screen.queryByText("Drop here")).toBeNull();
    emit("window-file-drop", files);
    expect(onDrop).toHaveBeenCalledTimes(1);
    const [accepted, refused, moreFiles] = onDrop.mock.calls[0] as [File[], File[], boolean];
    expect(accepted.map((file) => file.name)).toEqual(["a.yaml"]);
    expect(refused.map((file) => file.name)).toEqual(["notes.txt"]);
    expect(moreFiles).toBe(false);
  });

  it("says when the window named fewer files than were dropped", async () => {
    const { onDrop } = await zone(true);
    emit("window-file-drop", { ...files, more_files: true });
    emit("window-file-drop", { files: [], more_files: true });
    expect(
      onDrop.mock.calls.map(([accepted, refused, moreFiles]) => [accepted.length, refused.length, moreFiles]),
    ).toEqual([
      [1, 1, true],
      [0, 0, true],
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
