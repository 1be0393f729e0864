import { cleanup, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";

import { LocaleProvider } from "../../../locale/LocaleProvider";
import { machine, sampleAnswers } from "../../../testing/sampleAnswers";
import type { StepData } from "../../stepData";
import { certificateDefaults, type CertificateSection } from "../configuration/data";
import type { MachineRow } from "../infrastructure/data";
import type { ModuleNode } from "../modules/data";
import { ReviewStep } from "./ReviewStep";
import { serviceRows } from "./serviceRows";

afterEach(cleanup);

const modules: ModuleNode[] = [
  {
    id: "a",
    namespace: "a",
    name: "Alpha",
    description: "",
    version: "1.0.0",
    system: true,
    resources: { cpu: 0.5, memory_mb: 512, storage_mb: 1024 },
  },
  {
    id: "b",
    namespace: "b",
    name: "Bravo",
    description: "",
    version: "2.1.0",
    system: false,
    resources: { cpu: 0.5, memory_mb: 1024, storage_mb: 9216 },
    children: [
      {
        id: "b1",
        namespace: "b",
        name: "Bravo One",
        description: "",
        version: "2.1.0",
        system: false,
        resources: { cpu: 0.25, memory_mb: 512, storage_mb: 0 },
      },
    ],
  },
  {
    id: "c",
    namespace: "c",
    name: "Charlie",
    description: "",
    version: "3.0.0",
    system: false,
    resources: { cpu: 4, memory_mb: 8192, storage_mb: 0 },
  },
];

function answers(change: (data: StepData) => void = () => {}): StepData {
  const data = sampleAnswers();
  data.modules = { modules, bundles_to_install: ["b", "a", "not-in-catalog"], installed_modules: [] };
  change(data);
  return data;
}

async function renderReview(stepData: StepData) {
  render(
    <LocaleProvider chooseLocale={async () => "en"}>
      <ReviewStep
        data={{}}
        errors={{}}
        onChange={() => {}}
        onImportConfig={async () => {}}
        onNext={async () => {}}
        stepData={stepData}
        installCompleted={false}
      />
    </LocaleProvider>,
  );
  await screen.findByRole("heading", { level: 1, name: "Review & Install" });
}

const cells = (row: HTMLElement) => Array.from(row.querySelectorAll("th, td")).map((cell) => cell.textContent);
const statusRows = () =>
  Array.from(document.querySelectorAll(".review-rows li")).map((row) => [
    (row as HTMLElement).dataset.status,
    row.querySelector(".status-row__text")?.textContent,
    row.querySelector(".status-row__value")?.textContent ?? null,
  ]);

describe("Review step", () => {
  it("lists the selected apps in catalog order with the totals, cores rounded up once", async () => {
    await renderReview(answers());
    const selected = screen.getByRole("region", { name: "Selected Apps" });
    expect(within(selected).getByText("2 apps")).toBeTruthy();
    const [header, ...rows] = within(selected).getAllByRole("row");
    expect(
      within(header)
        .getAllByRole("columnheader")
        .map((cell) => cell.textContent),
    ).toEqual(["Module", "Version", "Req. CPU", "Req. RAM", "Req. Storage"]);
    // Each half core shows as a whole core; the two halves make one.
    expect(rows.map(cells)).toEqual([
      ["Alpha", "1.0.0", "1 core", "512 MB", "1 GB"],
      ["Bravo", "2.1.0", "1 core", "1 GB", "9 GB"],
      ["Total Required", "", "1 core", "1.5 GB", "10 GB"],
    ]);
  });

  it("counts a selected child into its module and the totals", async () => {
    await renderReview(answers((data) => (data.modules.bundles_to_install = ["a", "b", "b1", "c"])));
    const rows = within(screen.getByRole("region", { name: "Selected Apps" }))
      .getAllByRole("row")
      .slice(1);
    expect(rows.map(cells)).toEqual([
      ["Alpha", "1.0.0", "1 core", "512 MB", "1 GB"],
      ["Bravo", "2.1.0", "1 core", "1.5 GB", "9 GB"],
      ["Charlie", "3.0.0", "4 cores", "8 GB", "0 MB"],
      ["Total Required", "", "6 cores", "10 GB", "10 GB"],
    ]);
    expect(screen.getByText("3 apps")).toBeTruthy();
  });

  it.each<[string, MachineRow[], MachineRow[], [string, string][]]>([
    [
      "every named machine passed",
      [machine("10.0.0.1"), machine("10.0.0.2"), { ...machine(" "), connectionCheck: undefined }],
      [machine("10.0.0.3")],
      [
        ["connected", "2 Control Plane nodes connected"],
        ["connected", "1 Worker node connected"],
      ],
    ],
    [
      "a machine failed or was never checked",
      [machine("10.0.0.1"), { ...machine("10.0.0.2"), connectionCheck: "failed" }],
      [machine("10.0.0.3", false)],
      [
        ["pending", "No Control Plane nodes connected"],
        ["pending", "No Worker nodes connected"],
      ],
    ],
    [
      "no machine named",
      [],
      [{ ...machine(""), connectionCheck: undefined }],
      [
        ["pending", "No Control Plane nodes connected"],
        ["pending", "No Worker nodes connected"],
      ],
    ],
  ])("machine rows: %s", async (_, controlPlane, workers, expected) => {
    await renderReview(
      answers((data) => {
        data.infrastructure.control_plane_nodes = controlPlane;
        data.infrastructure.worker_nodes = workers;
      }),
    );
    expect(
      statusRows()
        .slice(0, 2)
        .map(([status, text]) => [status, text]),
    ).toEqual(expected);
  });

  it("shows the services with their values, trimmed", async () => {
    await renderReview(
      answers((data) => {
        data.configuration.domain.domain = "  platform.example.test ";
        data.configuration.smtp = { ...data.configuration.smtp, host: " mail.example.test ", port: 587 };
      }),
    );
    expect(statusRows().slice(2)).toEqual([
      ["connected", "Domain", "platform.example.test"],
      ["connected", "SSL Certificate", "Cloudflare"],
      ["connected", "SMTP host", "mail.example.test:587"],
    ]);
  });
});

describe("service rows", () => {
  const rowsOf = (domain: string, certificate: Partial<CertificateSection>, host = "") => {
    const data = sampleAnswers().configuration;
    data.domain.domain = domain;
    data.certificate = { ...certificateDefaults(), ...certificate };
    data.smtp.host = host;
    return serviceRows(data).map((row) => [row.connected, "key" in row.value ? row.value.key : row.value.text]);
  };
  const NOT = "ServiceStatusRows.NotConfigured";

  it.each<[string, string, Partial<CertificateSection>, string, (string | boolean)[][]]>([
    [
      "nothing configured",
      " ",
      {},
      "  ",
      [
        [false, NOT],
        [false, NOT],
        [false, NOT],
      ],
    ],
    [
      "a DNS provider",
      "d.test",
      { dnsProvider: "route53" },
      "",
      [
        [true, "d.test"],
        [true, "AWS Route53"],
        [false, NOT],
      ],
    ],
    [
      "each offered DNS provider by name",
      "d.test",
      { dnsProvider: "rfc2136" },
      "",
      [
        [true, "d.test"],
        [true, "RFC2136 Generic DNS"],
        [false, NOT],
      ],
    ],
    [
      "the public domain check",
      "d.test",
      { method: "automatic-http" },
      "",
      [
        [true, "d.test"],
        [true, "ServiceStatusRows.CertificateMethodPublicDomainCheck"],
        [false, NOT],
      ],
    ],
    [
      "an uploaded certificate without a domain",
      "",
      { method: "manual", manualCertPath: "/c.pem", manualKeyPath: "/k.pem" },
      "",
      [
        [false, NOT],
        [true, "ServiceStatusRows.CertificateMethodUploaded"],
        [false, NOT],
      ],
    ],
    [
      "an upload missing its key",
      "d.test",
      { method: "manual", manualCertPath: "/c.pem", manualKeyPath: "  " },
      "",
      [
        [true, "d.test"],
        [false, NOT],
        [false, NOT],
      ],
    ],
    [
      "an SMTP host with its port",
      "",
      {},
      "smtp.test",
      [
        [false, NOT],
        [false, NOT],
        [true, "smtp.test:465"],
      ],
    ],
  ])("%s", (_, domain, certificate, host, expected) => {
    expect(rowsOf(domain, certificate, host)).toEqual(expected);
  });
});
