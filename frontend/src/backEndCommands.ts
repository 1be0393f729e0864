// The back end's commands as the page calls them: one typed function each,
// so the compiler checks every call's arguments. Only this module hands
// names to the bridge's `invoke` (the lint holds the rest of the page to
// that), and backEndCommands.test.ts holds the names to the back end's: the
// dispatcher's table (ui/command_dispatcher.cpp) and the window's own
// commands (ui/shell/invoker.h). Adding a command is one entry in
// CommandArguments, in the table's order, and one function below.
//
// Answers come from outside the page: each stays `unknown` until its caller
// has read it, except the window's own file dialog.
import { invoke } from "./bridge";
import type { ConfigDocument, SmtpClientDocument } from "./document/configDocument";

// The machines of one group and the credential that reaches them; the port
// is the text as typed, which the back end reads by the page's own rule.
export interface FetchVmClusterResourcesParams {
  vm_nodes: { hostname: string }[];
  ssh_user: string;
  ssh_private_key_path: string;
  ssh_private_key_password: string | null;
  ssh_port: string | null;
}

export type TelemetryEvent = "complete" | "failed" | "canceled";

export interface FileFilter {
  name: string;
  extensions: string[];
}

export type OpenFileOptions = {
  title?: string;
  filters?: FileFilter[];
  directory?: boolean;
};

type NoArguments = Record<string, never>;

interface CommandArguments {
  install: { config: ConfigDocument };
  get_config: NoArguments;
  check_updates: NoArguments;
  send_telemetry: { event: TelemetryEvent; config: ConfigDocument; telemetryEnabled: boolean };
  download_config: { config: ConfigDocument };
  get_system_locales: NoArguments;
  get_available_modules: NoArguments;
  get_installed_modules: NoArguments;
  first_time_installation: NoArguments;
  fetch_vm_cluster_resources: { params: FetchVmClusterResourcesParams };
  validate_cert_manager_data: { config: ConfigDocument };
  validate_deployment_domain: { domain: string };
  // Members of the form beyond the document's are sent too; the back end
  // reads what it knows.
  validate_smtp_client_values: { smtpClient: SmtpClientDocument; autoFilledWithMockData: boolean };
  validate_ssh_private_key_path: { path: string };
  // The window's own.
  "event.emit": { event: string; payload: unknown };
  "opener.open_url": { url: string };
  "dialog.open": OpenFileOptions & { multiple: false };
}

// Resolves with the command's answer; rejects with its error value as it
// came (a text, or a validation report).
function send<Name extends keyof CommandArguments>(name: Name, args: CommandArguments[Name]): Promise<unknown> {
  return invoke(name, args);
}

export const install = (config: ConfigDocument) => send("install", { config });

export const getConfig = () => send("get_config", {});

// Null, or the newer installer's "version" and "download_url".
export const checkUpdates = () => send("check_updates", {});

export const sendTelemetry = (event: TelemetryEvent, config: ConfigDocument, telemetryEnabled: boolean) =>
  send("send_telemetry", { event, config, telemetryEnabled });

// The back end asks the operator where to save the configuration and writes
// it there as YAML; null when the operator cancelled.
export const downloadConfig = (config: ConfigDocument) => send("download_config", { config });

export const getSystemLocales = () => send("get_system_locales", {});

export const getAvailableModules = () => send("get_available_modules", {});

export const getInstalledModules = () => send("get_installed_modules", {});

export const firstTimeInstallation = () => send("first_time_installation", {});

export const fetchVmClusterResources = (params: FetchVmClusterResourcesParams) =>
  send("fetch_vm_cluster_resources", { params });

export const validateCertManagerData = (config: ConfigDocument) => send("validate_cert_manager_data", { config });

export const validateDeploymentDomain = (domain: string) => send("validate_deployment_domain", { domain });

export const validateSmtpClientValues = (smtpClient: SmtpClientDocument, autoFilledWithMockData: boolean) =>
  send("validate_smtp_client_values", { smtpClient, autoFilledWithMockData });

export const validateSshPrivateKeyPath = (path: string) => send("validate_ssh_private_key_path", { path });

// Tells the window whether the page's drop zone takes dropped files now, so
// that the window refuses a drop the page would not take where it comes
// from.
export const tellWindowFileDropZone = (enabled: boolean) =>
  send("event.emit", { event: "window-file-drop-zone", payload: { enabled } });

// Opens an http, https, mailto or tel address with the system's handler.
export async function openUrl(url: string): Promise<void> {
  await send("opener.open_url", { url });
}

// The chosen path, or null when the operator cancelled.
export function openFileDialog(options: OpenFileOptions = {}): Promise<string | null> {
  return send("dialog.open", { ...options, multiple: false }) as Promise<string | null>;
}
