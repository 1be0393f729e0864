import { act, cleanup, fireEvent, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";

import { installFakeBackEnd, type FakeBackEnd } from "../../../testing/fakeBackEnd";
import {
  clickNext,
  configurationChecksPass,
  fillConfiguration,
  nextUntil,
  renderWizard,
} from "../../../testing/renderWizard";
import { wholeText } from "../../../testing/wholeText";
import type { ModuleNode } from "./data";

const resources = (cpu: number | null, memory_mb = 1024, storage_mb = 2048) => ({ cpu, memory_mb, storage_mb });

function module(id: string, name: string, extra: Partial<ModuleNode> = {}): ModuleNode {
  return {
    id,
    namespace: id,
    name,
    description: `${name} does things`,
    version: "1.2.3",
    system: false,
    resources: resources(1),
    ...extra,
  };
}

const catalog: ModuleNode[] = [
  module("a", "Alpha", { system: true, resources: resources(2, 4096, 10240) }),
  module("b", "Bravo", { dependencies: ["c"] }),
  module("c", "Charlie"),
  module("d", "Delta", {
    resources: resources(0.5, 512, 512),
    children: [module("d1", "Delta One", { resources: resources(1, 512, 512) }), module("d2", "Delta Two")],
  }),
  module("e", "Echo"),
];

let backEnd: FakeBackEnd;

beforeEach(() => {
  backEnd = installFakeBackEnd({
    first_time_installation: true,
    get_available_modules: catalog,
    get_installed_modules: ["e"],
    check_updates: null,
    validate_ssh_private_key_path: null,
    fetch_vm_cluster_resources: ({ params }: Record<string, unknown>) => {
      const { vm_nodes } = params as { vm_nodes: { hostname: string }[] };
      const plenty = { cpu: 64, memory_mb: 262144, storage_mb: 10485760 };
      return Object.fromEntries(
        vm_nodes.map(({ hostname }) => [`${hostname}:22`, { status: "success", resources: plenty }]),
      );
    },
  });
});

afterEach(() => {
  cleanup();
  backEnd.remove();
});

const box = (name: string) => screen.getByRole("checkbox", { name }) as HTMLInputElement;
const card = (name: string) => box(name).closest("article") as HTMLElement;
const selectedNames = () =>
  (screen.getAllByRole("checkbox") as HTMLInputElement[])
    .filter((input) => input.checked)
    .map((input) =>
      input.closest(".module-choice") ? input.labels?.[0]?.querySelector(".module-choice__name")?.textContent : "all",
    );
const summary = () => screen.getByRole("complementary", { name: "Summary" });

// The Infrastructure step lets the wizard on with a key and five machines the probe finds.
async function passInfrastructure() {
  await nextUntil("Infrastructure");
  const type = (input: HTMLElement, value: string) => fireEvent.change(input, { target: { value } });
  type(screen.getByLabelText("SSH user"), "ubuntu");
  type(screen.getByLabelText("Private key path"), "/keys/id_ed25519");
  const rows = (name: string) =>
    within(screen.getByRole("region", { name })).getAllByRole("textbox", { name: /^Address \d+$/ });
  ["10.0.0.1", "10.0.0.2", "10.0.0.3"].forEach((host, index) =>
    type(rows("Control Plane Virtual Machines")[index], host),
  );
  ["10.0.0.4", "10.0.0.5"].forEach((host, index) => type(rows("Worker Virtual Machines")[index], host));
}

async function openApps() {
  renderWizard();
  await nextUntil("Select Apps");
}

describe("Apps step", () => {
  it("starts with the system and installed modules, locked with their badges", async () => {
    await openApps();
    expect(selectedNames()).toEqual(["Alpha", "Echo"]);
    expect(box("Alpha").disabled).toBe(true);
    expect(within(card("Alpha")).getByText("Required")).toBeTruthy();
    expect(box("Echo").disabled).toBe(true);
    expect(within(card("Echo")).getByText("Already installed")).toBeTruthy();
    expect(within(card("Alpha")).getByText("Alpha does things")).toBeTruthy();
    expect(within(card("Alpha")).getByText("1.2.3")).toBeTruthy();
    expect(within(summary()).getByText("2 apps selected")).toBeTruthy();
  });

  it("selects a module with its dependency, which is then locked until the dependent goes", async () => {
    await openApps();
    fireEvent.click(box("Bravo"));
    expect(selectedNames()).toEqual(["Alpha", "Bravo", "Charlie", "Echo"]);
    expect(box("Charlie").disabled).toBe(true);
    expect(within(card("Charlie")).getByText(wholeText("Required for Bravo"))).toBeTruthy();
    // A click on the locked card does nothing.
    fireEvent.click(within(card("Charlie")).getByText("Charlie does things"));
    expect(box("Charlie").checked).toBe(true);
    // A click anywhere on an unlocked card switches it.
    fireEvent.click(within(card("Bravo")).getByText("Bravo does things"));
    expect(selectedNames()).toEqual(["Alpha", "Charlie", "Echo"]);
    expect(box("Charlie").disabled).toBe(false);
    expect(within(card("Charlie")).queryByText(/Required for/)).toBeNull();
  });

  it("offers the children of a selected module, each switched alone, and counts them on the card", async () => {
    await openApps();
    expect(screen.queryByRole("checkbox", { name: "Delta One" })).toBeNull();
    fireEvent.click(box("Delta"));
    const child = screen.getByRole("checkbox", { name: "Delta One" }) as HTMLInputElement;
    expect(child.checked).toBe(true);
    fireEvent.click(screen.getByRole("checkbox", { name: "Delta Two" }));
    // 0.5 of its own and 1 of the child take 2 cores on the card; the
    // summary line keeps 1.5.
    expect(within(card("Delta")).getByText("2 cores")).toBeTruthy();
    const line = within(summary()).getByText("Delta").closest("div") as HTMLElement;
    expect(within(line).getByText("1.5 CPU, 1 GB, 1 GB")).toBeTruthy();
    fireEvent.click(child);
    expect(within(summary()).getByText("0.5 CPU, 512 MB, 512 MB")).toBeTruthy();
    fireEvent.click(box("Delta"));
    expect(screen.queryByRole("checkbox", { name: "Delta One" })).toBeNull();
    expect(selectedNames()).toEqual(["Alpha", "Echo"]);
  });

  it("selects every app and child with select all, and clearing it keeps the system and installed ones", async () => {
    await openApps();
    const all = screen.getByRole("checkbox", { name: "Select all apps" }) as HTMLInputElement;
    expect(all.checked).toBe(false);
    fireEvent.click(all);
    expect(all.checked).toBe(true);
    expect(selectedNames()).toEqual(["all", "Alpha", "Bravo", "Charlie", "Delta", "Delta One", "Delta Two", "Echo"]);
    expect(within(summary()).getByText("5 apps selected")).toBeTruthy();
    fireEvent.click(all);
    expect(selectedNames()).toEqual(["Alpha", "Echo"]);
  });

  it("sends the selection as it is shown", async () => {
    await openApps();
    fireEvent.click(box("Delta"));
    fireEvent.click(screen.getByRole("checkbox", { name: "Delta Two" }));
    for (const [command, answer] of Object.entries(configurationChecksPass)) backEnd.answer(command, answer);
    await passInfrastructure();
    await nextUntil("Configuration");
    fillConfiguration();
    await nextUntil("Review & Install");
    backEnd.answer("download_config", null);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Download Config" })));
    const exported = backEnd.calls.find((call) => call.command === "download_config");
    expect((exported?.args.config as { products: unknown }).products).toMatchObject({
      bundles_to_install: ["a", "d", "e", "d1"],
    });
  });

  // The picker's filter does not hold a name typed into its location field.
  const pick = (picker: HTMLInputElement, files: File[]) =>
    act(async () => {
      fireEvent.change(picker, { target: { files } });
    });
  const alerts = () =>
    screen.queryAllByRole("alert").map((alert) => Array.from(alert.querySelectorAll("p"), (p) => p.textContent));
  const refusal = (names: string) => ["Only YAML files (.yaml, .yml) are accepted", names];

  it("imports the first YAML file picked and refuses the others by name", async () => {
    await openApps();
    const picker = screen.getByTestId("import-config") as HTMLInputElement;
    expect(picker.accept).toBe(".yaml,.yml");
    const config = "settings: {name: '', env: ''}\nproducts: {bundles_to_install: [a, b, c]}\n";
    await pick(picker, [new File(["x"], "notes.txt"), new File([config], "picked.YML")]);
    expect(await screen.findByText("Config imported successfully")).toBeTruthy();
    expect(selectedNames()).toEqual(["Alpha", "Bravo", "Charlie"]);
    expect(alerts()).toEqual([refusal("notes.txt")]);
  });

  it("refuses a picked file that is not YAML, as a dropped one, and imports nothing", async () => {
    await openApps();
    const before = selectedNames();
    const picker = screen.getByTestId("import-config") as HTMLInputElement;
    await pick(picker, [new File(["settings: {name: x, env: ''}\n"], "eins.txt")]);
    expect(alerts()).toEqual([refusal("eins.txt")]);
    expect(screen.queryByText("Config imported successfully")).toBeNull();
    expect(selectedNames()).toEqual(before);
  });

  it("shows only the load error when there is no catalog, and still moves on", async () => {
    backEnd.answer("get_available_modules", []);
    backEnd.answer("get_installed_modules", []);
    await openApps();
    expect(screen.getByRole("alert").textContent).toBe(
      "Could not load the list of apps. Please restart the installer.",
    );
    expect(screen.queryByRole("checkbox", { name: "Select all apps" })).toBeNull();
    await clickNext();
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Infrastructure");
  });
});
