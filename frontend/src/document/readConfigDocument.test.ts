// @vitest-environment node
import { describe, expect, it } from "vitest";

import { MODULE_A, sampleAnswers } from "../testing/sampleAnswers";
import { configurationDefaults } from "../wizard/steps/configuration/data";
import { defaultStepData } from "../wizard/steps";
import { buildConfigDocument } from "./buildConfigDocument";
import { applyImportedAnswers, DocumentReadError, readConfigDocument } from "./readConfigDocument";

const minimal = {
  settings: { name: "", env: "", ssh: { user: "ops", public_key: { path: "" }, private_key: { path: "/k" } } },
};

function read(document: unknown) {
  return readConfigDocument(document);
}

describe("reading a document into answers", () => {
  it("gives back what the document built from answers carries", () => {
    const answers = sampleAnswers();
    const imported = applyImportedAnswers(
      read(buildConfigDocument(answers, { autoFilledWithMockData: false })),
      defaultStepData(),
    );
    expect(imported.modules.bundles_to_install).toEqual(answers.modules.bundles_to_install);
    // Check results and resources are never restored.
    expect(imported.infrastructure).toEqual({
      ...answers.infrastructure,
      control_plane_nodes: answers.infrastructure.control_plane_nodes.map(({ hostname }) => ({
        hostname,
        resources: { cpu: 0, memory_mb: 0, storage_mb: 0 },
      })),
      worker_nodes: answers.infrastructure.worker_nodes.map(({ hostname }) => ({
        hostname,
        resources: { cpu: 0, memory_mb: 0, storage_mb: 0 },
      })),
    });
    // The sender's display name is not part of the document.
    expect(imported.configuration).toEqual({
      ...answers.configuration,
      smtp: { ...answers.configuration.smtp, fromName: "" },
    });
  });

  it("keeps the other steps' answers, the module list and the installed modules", () => {
    const before = sampleAnswers();
    before.modules.modules = [
      {
        id: MODULE_A,
        namespace: "a",
        name: "A",
        description: "",
        version: "1",
        system: true,
        resources: { cpu: 1, memory_mb: 1, storage_mb: 1 },
      },
    ];
    before.modules.installed_modules = [MODULE_A];
    const after = applyImportedAnswers(read(minimal), before);
    expect(after.welcome).toBe(before.welcome);
    expect(after.modules.modules).toBe(before.modules.modules);
    expect(after.modules.installed_modules).toEqual([MODULE_A]);
    expect(after.modules.bundles_to_install).toEqual([]);
  });

  it("rebuilds the machines and the configuration from their defaults", () => {
    const answers = read(minimal);
    expect(answers.infrastructure).toEqual({
      control_plane_nodes: [],
      worker_nodes: [],
      ssh_user: "ops",
      ssh_private_key_path: "/k",
    });
    expect(answers.configuration).toEqual(configurationDefaults());
  });

  it("takes the port of the first control-plane machine only, and no rows from another infrastructure", () => {
    const cluster = {
      control_plane_nodes: [
        { hostname: "10.0.0.1", ssh_port: 2200, ssh_user: "other" },
        { hostname: "10.0.0.2", ssh_port: 2300 },
      ],
      worker_nodes: [{ hostname: "10.0.0.4", ssh_port: 2400 }],
    };
    const k8s = read({ ...minimal, infrastructure: { type: "k8s_installation", kuberenetes_cluster: cluster } });
    expect(k8s.infrastructure.ssh_port).toBe("2200");
    expect(k8s.infrastructure.ssh_user).toBe("ops");
    expect(k8s.infrastructure.worker_nodes).toEqual([
      { hostname: "10.0.0.4", resources: { cpu: 0, memory_mb: 0, storage_mb: 0 } },
    ]);

    const workersOnly = read({
      ...minimal,
      infrastructure: { type: "k8s_installation", kuberenetes_cluster: { worker_nodes: cluster.worker_nodes } },
    });
    expect(workersOnly.infrastructure.ssh_port).toBeUndefined();

    const full = read({ ...minimal, infrastructure: { type: "full_install", kuberenetes_cluster: cluster } });
    expect(full.infrastructure.control_plane_nodes).toEqual([]);
  });

  it.each([
    [
      { type: "manual", cert_path: "/c.pem", key_path: "/k.pem" },
      { method: "manual", manualCertPath: "/c.pem", manualKeyPath: "/k.pem" },
      "",
    ],
    [{ type: "http01", email: "a@b.test" }, { method: "automatic-http" }, "a@b.test"],
    [
      {
        type: "dns01",
        provider: "route53",
        email: "a@b.test",
        credentials: { "access-key-id": "id" },
        resolver: { route53: { region: "r" } },
      },
      {
        method: "automatic-dns",
        dnsProvider: "route53",
        route53AccessKeyId: "id",
        route53SecretAccessKey: "",
        route53Region: "r",
        route53HostedZoneId: "",
      },
      "a@b.test",
    ],
    [
      {
        type: "dns01",
        provider: "rfc2136",
        credentials: {},
        resolver: { rfc2136: { nameserver: "ns:53", tsigKeyName: "k.", tsigAlgorithm: "hmac-sha512" } },
      },
      {
        dnsProvider: "rfc2136",
        rfc2136Nameserver: "ns:53",
        rfc2136TsigKeyName: "k.",
        rfc2136TsigAlgorithm: "hmac-sha512",
        rfc2136TsigSecret: "",
      },
      "",
    ],
  ])("reads the certificate section %j", (section, certificate, noticeEmail) => {
    const configuration = read({ ...minimal, cert_manager: section }).configuration;
    expect(configuration.certificate).toMatchObject(certificate);
    expect(configuration.domain.noticeEmail).toBe(noticeEmail);
  });

  it("reads absent and null values as not set", () => {
    const answers = read({
      settings: {
        name: "",
        env: "",
        global: null,
        ssh: { user: null, private_key: { path: null }, private_key_password: null },
      },
      products: { bundles_to_install: null },
      platform_core: { smtpClient: { host: "mail" }, admin_user: null },
      cert_manager: null,
    });
    expect(answers.bundles_to_install).toEqual([]);
    expect(answers.infrastructure.sshPrivateKeyPassword).toBeUndefined();
    expect(answers.configuration.smtp).toMatchObject({ host: "mail", port: 587, useSsl: false, password: "" });
    expect(answers.configuration.admin.username).toBe("");
  });

  it.each([
    [null, "invalid type: null, expected struct Config"],
    [[1], "invalid type: sequence, expected struct Config"],
    [{}, "missing field `settings`"],
    [{ settings: { ssh: { user: "u" } } }, "settings.ssh: missing field `private_key`"],
    [
      { settings: { ssh: { user: 1000, private_key: { path: "/k" } } } },
      "settings.ssh.user: invalid type: integer `1000`, expected a string",
    ],
    [{ ...minimal, cert_manager: { email: "a@b.test" } }, "cert_manager: missing field `type`"],
    [
      { ...minimal, cert_manager: { type: "DNS01" } },
      "cert_manager.type: unknown variant `DNS01`, expected one of `manual`, `http01`, `dns01`",
    ],
    [
      { ...minimal, cert_manager: { type: "selfsigned" } },
      "cert_manager.type: unknown variant `selfsigned`, expected one of `manual`, `http01`, `dns01`",
    ],
    [
      { ...minimal, cert_manager: { type: "dns01", provider: "gcp", credentials: {} } },
      "cert_manager.provider: unknown variant `gcp`, expected one of `cloudflare`, `route53`, `digitalocean`, `hetzner`, `rfc2136`",
    ],
    [{ ...minimal, cert_manager: { type: "dns01", provider: "hetzner" } }, "cert_manager: missing field `credentials`"],
    [{ ...minimal, cert_manager: { type: "dns01", credentials: {} } }, "cert_manager: missing field `provider`"],
    [
      { ...minimal, cert_manager: { type: "dns01", provider: "hetzner", credentials: { "api-key": 5 } } },
      "cert_manager.credentials.api-key: invalid type: integer `5`, expected a string",
    ],
    [
      { ...minimal, platform_core: { smtpClient: { port: "25" } } },
      'platform_core.smtpClient.port: invalid type: string "25", expected u16',
    ],
    [
      { ...minimal, platform_core: { smtpClient: { port: 70000 } } },
      "platform_core.smtpClient.port: invalid value: integer `70000`, expected u16",
    ],
    [
      { ...minimal, platform_core: { smtpClient: { useSsl: "yes" } } },
      'platform_core.smtpClient.useSsl: invalid type: string "yes", expected a boolean',
    ],
    [
      { ...minimal, products: { bundles_to_install: "all" } },
      'products.bundles_to_install: invalid type: string "all", expected a sequence',
    ],
    [
      {
        ...minimal,
        infrastructure: { type: "k8s_installation", kuberenetes_cluster: { control_plane_nodes: [{ ssh_port: 22 }] } },
      },
      "infrastructure.kuberenetes_cluster.control_plane_nodes.0: missing field `hostname`",
    ],
    [
      {
        ...minimal,
        infrastructure: {
          type: "k8s_installation",
          kuberenetes_cluster: { control_plane_nodes: [{ hostname: "h", ssh_port: 22.5 }] },
        },
      },
      "infrastructure.kuberenetes_cluster.control_plane_nodes.0.ssh_port: invalid type: floating point `22.5`, expected u16",
    ],
  ])("refuses %j: %s", (document, message) => {
    expect(() => read(document)).toThrow(new DocumentReadError(message));
  });
});
