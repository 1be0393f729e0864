import { cleanup, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";

import type { SupportedLocale } from "../../i18n";
import { LocaleProvider } from "../../locale/LocaleProvider";
import { machine } from "../../testing/sampleAnswers";
import type { MachineRow } from "../steps/infrastructure/data";
import type { ModuleNode } from "../steps/modules/data";
import { SummaryPanel, type SummaryPanelProps } from "./SummaryPanel";

afterEach(cleanup);

const blank: MachineRow = { hostname: "  ", resources: { cpu: 0, memory_mb: 0, storage_mb: 0 } };
const failed: MachineRow = { ...machine("10.0.0.9"), connectionCheck: "failed" };

const catalog: ModuleNode[] = [
  {
    id: "core",
    namespace: "core",
    name: "Core",
    description: "",
    version: "1.0.0",
    system: true,
    resources: { cpu: 0.5, memory_mb: 1536, storage_mb: 10240 },
    children: [
      {
        id: "core-ui",
        namespace: "core",
        name: "Core UI",
        description: "",
        version: "1.0.0",
        system: false,
        resources: { cpu: 1, memory_mb: 512, storage_mb: 0 },
      },
    ],
  },
  {
    id: "mail",
    namespace: "mail",
    name: "Mail",
    description: "",
    version: "2.0.0",
    system: false,
    resources: { cpu: 0.25, memory_mb: 256, storage_mb: 512 },
  },
  {
    id: "chat",
    namespace: "chat",
    name: "Chat",
    description: "",
    version: "3.0.0",
    system: false,
    resources: { cpu: 2, memory_mb: 2048, storage_mb: 0 },
  },
];

async function renderPanel(props: Partial<SummaryPanelProps>, locale: SupportedLocale = "en") {
  render(
    <LocaleProvider chooseLocale={async () => locale}>
      <SummaryPanel modules={catalog} selected={["core", "core-ui", "mail"]} {...props} />
    </LocaleProvider>,
  );
  return screen.findByRole("complementary");
}

const rows = (panel: HTMLElement) =>
  Array.from(panel.querySelectorAll(".summary-panel__row")).map((row) => [
    row.querySelector("dt")?.textContent,
    row.querySelector("dd")?.textContent,
  ]);
const statusLines = (panel: HTMLElement) => Array.from(panel.querySelectorAll("li")).map((line) => line.textContent);

describe("summary panel", () => {
  it("lists the selected apps with unrounded cores and the needed totals rounded up", async () => {
    const panel = await renderPanel({});
    expect(within(panel).getByText("2 apps selected")).toBeTruthy();
    expect(rows(panel)).toEqual([
      ["Core", "1.5 CPU, 2 GB, 10 GB"],
      ["Mail", "0.25 CPU, 256 MB, 512 MB"],
      ["CPU", "2 cores"],
      ["RAM", "2.25 GB"],
      ["Storage", "10.5 GB"],
    ]);
    expect(statusLines(panel)).toEqual([]);
  });

  it("writes the figures as the interface language does", async () => {
    const panel = await renderPanel({}, "de");
    expect(rows(panel).map(([, value]) => value)).toEqual([
      "1,5 CPU, 2 GB, 10 GB",
      "0,25 CPU, 256 MB, 512 MB",
      "2 Kerne",
      "2,25 GB",
      "10,5 GB",
    ]);
  });

  it("counts one app in the singular and shows nothing needed for an empty selection", async () => {
    const panel = await renderPanel({ selected: ["chat"] });
    expect(within(panel).getByText("1 app selected")).toBeTruthy();
    cleanup();
    const empty = await renderPanel({ selected: [] });
    expect(within(empty).getByText("0 apps selected")).toBeTruthy();
    expect(rows(empty)).toEqual([
      ["CPU", "0 cores"],
      ["RAM", "0 MB"],
      ["Storage", "0 MB"],
    ]);
  });

  it.each([
    ["no rows at all", [], [], []],
    ["only blank rows", [blank, blank], [blank], []],
    [
      "named rows that all passed, blank ones left out of the count",
      [machine("10.0.0.1"), blank, machine("10.0.0.2")],
      [machine("10.0.0.3"), blank],
      ["2 Control Plane nodes connected", "1 Worker node connected"],
    ],
    ["a failed control-plane row", [machine("10.0.0.1"), failed], [machine("10.0.0.3")], ["1 Worker node connected"]],
    [
      "a row never checked",
      [machine("10.0.0.1")],
      [machine("10.0.0.3"), machine("10.0.0.4", false)],
      ["1 Control Plane node connected"],
    ],
  ])("machine lines: %s", async (_, controlPlane, workers, expected) => {
    const panel = await renderPanel({ machines: { controlPlane, workers } });
    expect(statusLines(panel)).toEqual(expected);
  });

  it("shows the configured values trimmed, leaves blank ones out, and the errors as failed rows", async () => {
    const panel = await renderPanel({
      selected: [],
      configuration: { domain: "  platform.example.test ", adminEmail: " \t", smtpHost: " smtp.example.test" },
      connectivityError: "Validation.Required",
      resourcesError: "Not enough memory: <b>{{count}}</b>",
    });
    expect(rows(panel).slice(0, 2)).toEqual([
      ["Domain", "platform.example.test"],
      ["SMTP server", "smtp.example.test"],
    ]);
    expect(within(panel).getByRole("alert").textContent).toBe("RequiredNot enough memory: <b>{{count}}</b>");
  });
});
