// @vitest-environment node
/// <reference types="node" />
//
// The documents the page builds, read by the back end's own reader
// (tests/tools/config_document_check, built with the C++ tests), and what the
// back end writes back (get_config's JSON, the exported YAML) read by the
// page: the answers survive both ways.
import { spawnSync } from "node:child_process";
import { existsSync } from "node:fs";
import path from "node:path";
import { describe, expect, it } from "vitest";

import { machine, sampleAnswers } from "../testing/sampleAnswers";
import type { StepData } from "../wizard/stepData";
import type { CertificateSection } from "../wizard/steps/configuration/data";
import { defaultStepData } from "../wizard/steps";
import { buildConfigDocument } from "./buildConfigDocument";
import { applyImportedAnswers, readConfigDocument } from "./readConfigDocument";
import { readYamlDocument } from "./yamlDocument";

const repository = path.resolve(import.meta.dirname, "..", "..", "..");
const checker = path.join(repository, process.env.BUILD_DIR ?? "build", "tests", "config_document_check");
// A developer's unit run without a C++ build skips this; CI (BUILD_DIR set by
// scripts/test) always has the program.
const required = Boolean(process.env.BUILD_DIR || process.env.CI);
const available = existsSync(checker);
if (!available && !required) {
  console.warn(`Skipping the back-end reading of documents: ${checker} is not built (scripts/build)`);
}

type BackEndAnswer = { error: string } | { json: unknown; yaml: string };

function readInBackEnd(documents: unknown[]): BackEndAnswer[] {
  const run = spawnSync(checker, [], { input: JSON.stringify(documents), encoding: "utf8", timeout: 60_000 });
  if (run.error) throw run.error;
  if (run.status !== 0) throw new Error(`config_document_check failed (${run.status}): ${run.stderr}`);
  return JSON.parse(run.stdout) as BackEndAnswer[];
}

function variant(change: (answers: StepData) => void): StepData {
  const answers = sampleAnswers();
  change(answers);
  return answers;
}

function certificate(section: Partial<CertificateSection>) {
  return (answers: StepData) => {
    answers.configuration.certificate = { ...answers.configuration.certificate, ...section };
  };
}

const cases: [string, StepData][] = [
  ["every section filled", sampleAnswers()],
  ["the defaults alone", defaultStepData()],
  [
    "blank and padded rows, no port, no passphrase",
    variant((answers) => {
      answers.infrastructure.control_plane_nodes = [machine(" 10.0.0.1 "), machine("", false), machine("fd00::3")];
      answers.infrastructure.worker_nodes = [machine("10.0.0.4"), machine("   ", false)];
      answers.infrastructure.ssh_port = "";
      answers.infrastructure.sshPrivateKeyPassword = "";
    }),
  ],
  ["a port with a sign and leading zeros", variant((answers) => (answers.infrastructure.ssh_port = "+02222"))],
  [
    "no domain, no mail server, no admin",
    variant((answers) => {
      answers.configuration.domain.domain = "  ";
      answers.configuration.smtp.host = "";
      answers.configuration.admin = { firstName: "", lastName: "", email: "", username: "" };
    }),
  ],
  [
    "texts that need quoting",
    variant((answers) => {
      answers.infrastructure.ssh_user = "yes";
      answers.configuration.smtp.password = "#: 'quoted' \"double\" {braces} [list] *star &amp ~ null 0x1F";
      answers.configuration.admin.lastName = "Ünïcödé 名前 \u0000\t\n";
    }),
  ],
  [
    "texts a YAML reader refuses bare",
    variant((answers) => {
      answers.configuration.smtp.password = "a\uffffb\ufffe \u0085\u2028\ufeff\u007f\u0080 \ufdd0 \u{1fffe} \u{10ffff}";
      answers.configuration.admin.firstName = "\uffff";
    }),
  ],
  [
    "manual certificate",
    variant(certificate({ method: "manual", manualCertPath: "~/certs/full.pem", manualKeyPath: "C:\\keys\\key.pem" })),
  ],
  ["public domain check", variant(certificate({ method: "automatic-http" }))],
  ["DNS without a token", variant(certificate({ cloudflareApiToken: "" }))],
  [
    "Route 53",
    variant(
      certificate({
        dnsProvider: "route53",
        route53AccessKeyId: "AKIA",
        route53SecretAccessKey: "s",
        route53Region: "eu-west-1",
        route53HostedZoneId: "",
      }),
    ),
  ],
  ["DigitalOcean", variant(certificate({ dnsProvider: "digitalocean", digitaloceanApiToken: "do" }))],
  ["Hetzner", variant(certificate({ dnsProvider: "hetzner", hetznerApiKey: "hz" }))],
  [
    "RFC 2136",
    variant(
      certificate({
        dnsProvider: "rfc2136",
        rfc2136TsigSecret: "c2VjcmV0",
        rfc2136Nameserver: "ns.example.test:53",
        rfc2136TsigKeyName: "acme-key.",
        rfc2136TsigAlgorithm: "hmac-sha256",
      }),
    ),
  ],
];

describe.skipIf(!available && !required)("documents between the page and the back end", () => {
  const documents = cases.map(([, answers]) => buildConfigDocument(answers, { autoFilledWithMockData: false }));
  const answers = available ? readInBackEnd(documents) : [];

  it.each(cases.map(([name], index) => [name, index] as const))(
    "the back end reads the document with %s, and writes back what imports to the same answers",
    (_, index) => {
      const answer = answers[index];
      expect(answer).not.toHaveProperty("error");
      if (!answer || "error" in answer) return;
      const sent = applyImportedAnswers(readConfigDocument(documents[index]), defaultStepData());
      expect(applyImportedAnswers(readConfigDocument(answer.json), defaultStepData())).toEqual(sent);
      const exported = readYamlDocument(answer.yaml);
      expect(exported.ok).toBe(true);
      if (!exported.ok) return;
      expect(applyImportedAnswers(readConfigDocument(exported.value), defaultStepData())).toEqual(sent);
    },
  );

  it("refuses what the back end could not take", () => {
    const [wrongPort] = readInBackEnd([
      {
        ...documents[0],
        infrastructure: {
          type: "k8s_installation",
          kuberenetes_cluster: { worker_nodes: [{ hostname: "h", ssh_port: 70000 }] },
        },
      },
    ]);
    expect(wrongPort).toHaveProperty("error");
    expect((wrongPort as { error: string }).error).toContain("invalid value");
  });
});
