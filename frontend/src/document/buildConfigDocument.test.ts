// @vitest-environment node
import { describe, expect, it } from "vitest";

import { MODULE_A, MODULE_B, MODULE_B_CHILD, machine, sampleAnswers } from "../testing/sampleAnswers";
import type { StepData } from "../wizard/stepData";
import type { CertificateSection } from "../wizard/steps/configuration/data";
import { buildConfigDocument, StepAnswerError } from "./buildConfigDocument";

const build = (answers: StepData) => buildConfigDocument(answers, { autoFilledWithMockData: false });

function withCertificate(certificate: Partial<CertificateSection>): StepData {
  const answers = sampleAnswers();
  answers.configuration.certificate = { ...answers.configuration.certificate, ...certificate };
  return answers;
}

describe("the document built from the answers", () => {
  it("carries the answers under the back end's keys, in writing order", () => {
    const node = (hostname: string) => ({ hostname, ssh_port: 2222, ssh_user: "ubuntu" });
    const expected = {
      settings: {
        name: "",
        env: "",
        global: { hostname: "platform.example.test" },
        ssh: {
          user: "ubuntu",
          public_key: { path: "" },
          private_key: { path: "~/.ssh/id_ed25519" },
          private_key_password: "key passphrase",
        },
      },
      infrastructure: {
        type: "k8s_installation",
        kuberenetes_cluster: {
          control_plane_nodes: [node("10.0.0.1"), node("10.0.0.2"), node("10.0.0.3")],
          worker_nodes: [node("10.0.0.4"), node("10.0.0.5")],
        },
      },
      products: { bundles_to_install: [MODULE_A, MODULE_B, MODULE_B_CHILD] },
      platform_core: {
        smtpClient: {
          host: "smtp.example.test",
          port: 465,
          from: "noreply@example.test",
          username: "mailer",
          password: "mail secret",
          useSsl: true,
        },
        admin_user: { username: "admin", first_name: "Ada", last_name: "Admin", email: "ada@example.test" },
      },
      cert_manager: {
        type: "dns01",
        provider: "cloudflare",
        email: "certs@example.test",
        credentials: { "api-token": "cf-token" },
      },
      autoFilledWithMockData: false,
    };
    expect(JSON.stringify(build(sampleAnswers()))).toBe(JSON.stringify(expected));
  });

  it("trims the domain and leaves `global` out without one; the passphrase only when typed", () => {
    const answers = sampleAnswers();
    answers.configuration.domain.domain = "  platform.example.test \t";
    expect(build(answers).settings.global).toEqual({ hostname: "platform.example.test" });
    answers.configuration.domain.domain = "   ";
    answers.infrastructure.sshPrivateKeyPassword = "";
    const settings = build(answers).settings;
    expect(Object.keys(settings)).toEqual(["name", "env", "ssh"]);
    expect(Object.keys(settings.ssh)).toEqual(["user", "public_key", "private_key"]);
  });

  it("sends only rows with a host name, trimmed; every node has the one port and user", () => {
    const answers = sampleAnswers();
    answers.infrastructure.ssh_port = undefined;
    answers.infrastructure.control_plane_nodes = [machine(" 10.0.0.1 "), machine("   ", false), machine("10.0.0.3")];
    answers.infrastructure.worker_nodes = [machine("10.0.0.4"), machine("10.0.0.5"), machine("", false)];
    const cluster = build(answers).infrastructure.kuberenetes_cluster;
    expect(cluster.control_plane_nodes).toEqual([
      { hostname: "10.0.0.1", ssh_port: 22, ssh_user: "ubuntu" },
      { hostname: "10.0.0.3", ssh_port: 22, ssh_user: "ubuntu" },
    ]);
    expect(cluster.worker_nodes.map((node) => node.hostname)).toEqual(["10.0.0.4", "10.0.0.5"]);
  });

  it.each([
    ["", 22],
    ["+2222", 2222],
    ["022", 22],
  ])("writes the port text %j as %d", (text, port) => {
    const answers = sampleAnswers();
    answers.infrastructure.ssh_port = text;
    const nodes = build(answers).infrastructure.kuberenetes_cluster.worker_nodes;
    expect(nodes.map((node) => node.ssh_port)).toEqual([port, port]);
  });

  it.each(["0", "70000", "abc", "-22"])("refuses the port text %j at the SSH port field", (text) => {
    const answers = sampleAnswers();
    answers.infrastructure.ssh_port = text;
    expect(() => build(answers)).toThrow(StepAnswerError);
    try {
      build(answers);
    } catch (error) {
      expect(error).toMatchObject({ stepId: "infrastructure", key: "ssh.ssh_port", text: "Validation.SshPortInvalid" });
    }
  });

  it.each<[Partial<CertificateSection>, unknown]>([
    [
      { method: "manual", manualCertPath: "/c/full.pem", manualKeyPath: " /c/key.pem" },
      { type: "manual", cert_path: "/c/full.pem", key_path: " /c/key.pem" },
    ],
    [{ method: "automatic-http" }, { type: "http01", email: "certs@example.test" }],
    [{ dnsProvider: "cloudflare", cloudflareApiToken: "" }, null],
    [
      { dnsProvider: "hetzner", hetznerApiKey: "hz" },
      { type: "dns01", provider: "hetzner", email: "certs@example.test", credentials: { "api-key": "hz" } },
    ],
    [
      { dnsProvider: "digitalocean", digitaloceanApiToken: "do" },
      { type: "dns01", provider: "digitalocean", email: "certs@example.test", credentials: { "access-token": "do" } },
    ],
    [
      {
        dnsProvider: "route53",
        route53AccessKeyId: "AKIA",
        route53SecretAccessKey: "",
        route53Region: "eu-west-1",
        route53HostedZoneId: "Z1",
      },
      {
        type: "dns01",
        provider: "route53",
        email: "certs@example.test",
        credentials: { "access-key-id": "AKIA", "secret-access-key": "" },
        resolver: { route53: { region: "eu-west-1", hostedZoneID: "Z1" } },
      },
    ],
    [{ dnsProvider: "route53", route53AccessKeyId: "", route53SecretAccessKey: "", route53Region: "eu-west-1" }, null],
    [
      {
        dnsProvider: "rfc2136",
        rfc2136TsigSecret: "c2VjcmV0",
        rfc2136Nameserver: "ns.example.test:53",
        rfc2136TsigKeyName: "acme-key.",
        rfc2136TsigAlgorithm: "hmac-sha256",
      },
      {
        type: "dns01",
        provider: "rfc2136",
        email: "certs@example.test",
        credentials: { "tsig-secret": "c2VjcmV0" },
        resolver: {
          rfc2136: { nameserver: "ns.example.test:53", tsigKeyName: "acme-key.", tsigAlgorithm: "hmac-sha256" },
        },
      },
    ],
  ])("writes the certificate answers %j as %j", (certificate, expected) => {
    expect(JSON.stringify(build(withCertificate(certificate)).cert_manager)).toBe(JSON.stringify(expected));
  });

  it("writes the mail server for any non-empty host and the admin for a user name or an e-mail", () => {
    const answers = sampleAnswers();
    answers.configuration.smtp.host = "  ";
    answers.configuration.admin = { firstName: "Ada", lastName: "", email: "", username: "" };
    expect(build(answers).platform_core).toEqual({ smtpClient: expect.objectContaining({ host: "  " }) });
    answers.configuration.smtp.host = "";
    answers.configuration.admin.email = "ada@example.test";
    expect(build(answers).platform_core).toEqual({
      admin_user: { username: "", first_name: "Ada", last_name: "", email: "ada@example.test" },
    });
    answers.configuration.admin.email = "";
    expect(build(answers).platform_core).toEqual({});
  });

  it("never carries the display name of the sender or the check results", () => {
    const text = JSON.stringify(build(sampleAnswers()));
    for (const absent of ["fromName", "Platform", "validated", "connectionCheck", "resources", "telemetryEnabled"]) {
      expect(text).not.toContain(absent);
    }
  });
});
