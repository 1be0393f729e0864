// @vitest-environment node
/// <reference types="node" />
import { readFileSync } from "node:fs";
import path from "node:path";
import { beforeEach, describe, expect, it, vi } from "vitest";

import * as commands from "./backEndCommands";
import { invoke } from "./bridge";
import { buildConfigDocument } from "./document/buildConfigDocument";
import { sampleAnswers } from "./testing/sampleAnswers";

vi.mock("./bridge", () => ({ invoke: vi.fn(async () => null) }));
const sent = vi.mocked(invoke);

beforeEach(() => sent.mockClear());

const repository = path.resolve(import.meta.dirname, "..", "..");
const source = (file: string) => readFileSync(path.join(repository, file), "utf8");

// The names in the dispatcher's table, `{"name", runs, commands::entry}`.
function dispatcherCommands(): string[] {
  const text = source("ui/command_dispatcher.cpp");
  const table = /std::to_array<CommandTableEntry>\(\{([\s\S]*?)\}\);/.exec(text);
  if (!table) throw new Error("no command table in ui/command_dispatcher.cpp");
  return [...table[1].matchAll(/\{"([^"]+)",/g)].map((match) => match[1]);
}

// The window's own commands, `inline constexpr std::string_view …_command = "name";`.
function windowCommands(): string[] {
  const text = source("ui/shell/invoker.h");
  return [...text.matchAll(/std::string_view \w+_command = "([^"]+)";/g)].map((match) => match[1]);
}

// What the back end offers that the page never calls.
const NOT_CALLED = [
  // A check that the bridge reaches the back end.
  "greet",
  // This wizard offers no cloud provisioning to choose from.
  "fetch_openstack_metadata",
  // The page shows its own messages, and the export's save dialog is the
  // back end's (download_config).
  "dialog.message",
  "dialog.save",
];

const document = buildConfigDocument(sampleAnswers(), { autoFilledWithMockData: false });
const params: commands.FetchVmClusterResourcesParams = {
  vm_nodes: [{ hostname: "10.0.0.1" }],
  ssh_user: "admin",
  ssh_private_key_path: "/keys/id",
  ssh_private_key_password: null,
  ssh_port: "2222",
};
const smtp = {
  host: "smtp.example.test",
  port: 587,
  from: "a@example.test",
  username: "",
  password: "",
  useSsl: false,
};

type CommandFunction = {
  [Name in keyof typeof commands]: (typeof commands)[Name] extends (...args: never[]) => unknown ? Name : never;
}[keyof typeof commands];

// Each function, called, and the command and arguments the bridge gets.
const calls: Record<CommandFunction, [() => Promise<unknown>, string, Record<string, unknown>]> = {
  install: [() => commands.install(document), "install", { config: document }],
  getConfig: [() => commands.getConfig(), "get_config", {}],
  checkUpdates: [() => commands.checkUpdates(), "check_updates", {}],
  sendTelemetry: [
    () => commands.sendTelemetry("failed", document, true),
    "send_telemetry",
    { event: "failed", config: document, telemetryEnabled: true },
  ],
  downloadConfig: [() => commands.downloadConfig(document), "download_config", { config: document }],
  getSystemLocales: [() => commands.getSystemLocales(), "get_system_locales", {}],
  getAvailableModules: [() => commands.getAvailableModules(), "get_available_modules", {}],
  getInstalledModules: [() => commands.getInstalledModules(), "get_installed_modules", {}],
  firstTimeInstallation: [() => commands.firstTimeInstallation(), "first_time_installation", {}],
  fetchVmClusterResources: [() => commands.fetchVmClusterResources(params), "fetch_vm_cluster_resources", { params }],
  validateCertManagerData: [
    () => commands.validateCertManagerData(document),
    "validate_cert_manager_data",
    { config: document },
  ],
  validateDeploymentDomain: [
    () => commands.validateDeploymentDomain("example.test"),
    "validate_deployment_domain",
    { domain: "example.test" },
  ],
  validateSmtpClientValues: [
    () => commands.validateSmtpClientValues(smtp, true),
    "validate_smtp_client_values",
    { smtpClient: smtp, autoFilledWithMockData: true },
  ],
  validateSshPrivateKeyPath: [
    () => commands.validateSshPrivateKeyPath("/keys/id"),
    "validate_ssh_private_key_path",
    { path: "/keys/id" },
  ],
  tellWindowFileDropZone: [
    () => commands.tellWindowFileDropZone(true),
    "event.emit",
    { event: "window-file-drop-zone", payload: { enabled: true } },
  ],
  openUrl: [() => commands.openUrl("https://example.test/"), "opener.open_url", { url: "https://example.test/" }],
  openFileDialog: [
    () => commands.openFileDialog({ title: "Key", directory: false }),
    "dialog.open",
    { title: "Key", directory: false, multiple: false },
  ],
};

describe("each command function", () => {
  it.each(Object.entries(calls))("%s sends its command and arguments", async (_, [call, command, args]) => {
    await call();
    expect(sent.mock.calls).toEqual([[command, args]]);
  });

  it("is in the table above", () => {
    const functions = Object.entries(commands).filter(([, value]) => typeof value === "function");
    expect(functions.map(([name]) => name).sort()).toEqual(Object.keys(calls).sort());
  });

  it("hands back the answer and the error value as they came", async () => {
    const report = { domain: [{ code: "domain_tld", message: null, params: {} }] };
    sent.mockResolvedValueOnce({ version: "2.0.0" }).mockRejectedValueOnce(report);
    await expect(commands.checkUpdates()).resolves.toEqual({ version: "2.0.0" });
    await expect(commands.validateDeploymentDomain("x")).rejects.toBe(report);
  });
});

it("the page tells the window of its drop zone by the event the window hears", () => {
  const named = /file_drop_zone_event = "([^"]+)";/.exec(source("ui/shell/dropped_files.h"));
  expect(named?.[1]).toBe(calls.tellWindowFileDropZone[2].event);
});

it("the page calls the back end's commands and no other", async () => {
  for (const [call] of Object.values(calls)) await call();
  const called = sent.mock.calls.map(([command]) => command);
  const offered = [...dispatcherCommands(), ...windowCommands()];
  expect([...called, ...NOT_CALLED].sort()).toEqual(offered.sort());
});
