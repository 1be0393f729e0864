// A configuration document (get_config's answer at start-up, or an imported
// YAML file) read back into the wizard's answers. Values of the wrong type,
// and certificate methods or DNS providers the back end does not take, are
// refused with the back end's own wording, so the wizard never holds answers
// it could not send.
import type { StepData } from "../wizard/stepData";
import {
  certificateDefaults,
  configurationDefaults,
  DNS_PROVIDERS,
  type CertificateSection,
  type ConfigurationData,
} from "../wizard/steps/configuration/data";
import {
  infrastructureDefaults,
  noResources,
  type InfrastructureData,
  type MachineRow,
} from "../wizard/steps/infrastructure/data";
import { DNS_CREDENTIAL_FIELDS } from "./dnsCredentials";

export class DocumentReadError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "DocumentReadError";
  }
}

// The answers a document carries; the other steps' answers stay as they are.
export interface ImportedAnswers {
  bundles_to_install: string[];
  infrastructure: InfrastructureData;
  configuration: ConfigurationData;
}

type Mapping = Record<string, unknown>;

function describe(value: unknown): string {
  if (value === null || value === undefined) return "null";
  if (typeof value === "boolean") return `boolean \`${value}\``;
  if (typeof value === "number")
    return Number.isInteger(value) ? `integer \`${value}\`` : `floating point \`${value}\``;
  if (typeof value === "string") return `string ${JSON.stringify(value)}`;
  if (Array.isArray(value)) return "sequence";
  return "map";
}

function fail(path: string, message: string): never {
  throw new DocumentReadError(path ? `${path}: ${message}` : message);
}

// The back end's wording for a value of the wrong kind, in one place so the
// two cannot drift apart.
function invalidType(path: string, value: unknown, expected: string): never {
  fail(path, `invalid type: ${describe(value)}, expected ${expected}`);
}

function join(path: string, key: string): string {
  return path ? `${path}.${key}` : key;
}

function isAbsent(value: unknown): value is null | undefined {
  return value === undefined || value === null;
}

function isMapping(value: unknown): value is Mapping {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

// Absent and null both read as "not set".
function optionalMapping(parent: Mapping, key: string, path: string, expected: string): Mapping | undefined {
  const value = parent[key];
  if (isAbsent(value)) return undefined;
  if (!isMapping(value)) invalidType(join(path, key), value, `struct ${expected}`);
  return value;
}

function requiredMapping(parent: Mapping, key: string, path: string, expected: string): Mapping {
  const found = optionalMapping(parent, key, path, expected);
  if (!found) fail(path, `missing field \`${key}\``);
  return found;
}

function optionalText(parent: Mapping | undefined, key: string, path: string): string | undefined {
  const value = parent?.[key];
  if (isAbsent(value)) return undefined;
  if (typeof value !== "string") invalidType(join(path, key), value, "a string");
  return value;
}

function text(parent: Mapping | undefined, key: string, path: string): string {
  return optionalText(parent, key, path) ?? "";
}

function optionalPort(parent: Mapping | undefined, key: string, path: string): number | undefined {
  const value = parent?.[key];
  if (isAbsent(value)) return undefined;
  if (typeof value !== "number" || !Number.isInteger(value)) {
    invalidType(join(path, key), value, "u16");
  }
  if (value < 0 || value > 65535) fail(join(path, key), `invalid value: ${describe(value)}, expected u16`);
  return value;
}

function flag(parent: Mapping | undefined, key: string, path: string): boolean {
  const value = parent?.[key];
  if (isAbsent(value)) return false;
  if (typeof value !== "boolean") invalidType(join(path, key), value, "a boolean");
  return value;
}

function sequence(parent: Mapping | undefined, key: string, path: string): unknown[] {
  const value = parent?.[key];
  if (isAbsent(value)) return [];
  if (!Array.isArray(value)) invalidType(join(path, key), value, "a sequence");
  return value;
}

function variant<T extends string>(value: unknown, path: string, names: readonly T[]): T {
  if (typeof value !== "string") invalidType(path, value, "variant identifier");
  if (!(names as readonly string[]).includes(value)) {
    fail(path, `unknown variant \`${value}\`, expected one of ${names.map((name) => `\`${name}\``).join(", ")}`);
  }
  return value as T;
}

function readBundles(document: Mapping): string[] {
  const products = optionalMapping(document, "products", "", "BundleInput");
  return sequence(products, "bundles_to_install", "products").map((id, index) => {
    if (typeof id !== "string") {
      invalidType(`products.bundles_to_install.${index}`, id, "a string");
    }
    return id;
  });
}

function readNodes(cluster: Mapping | undefined, key: string): Mapping[] {
  const path = `infrastructure.kuberenetes_cluster.${key}`;
  return sequence(cluster, key, "infrastructure.kuberenetes_cluster").map((node, index) => {
    if (!isMapping(node)) {
      invalidType(`${path}.${index}`, node, "struct KubernetesProvisioningNodeConfig");
    }
    if (isAbsent(node.hostname)) fail(`${path}.${index}`, "missing field `hostname`");
    return node;
  });
}

function machineRow(node: Mapping, path: string): MachineRow {
  return { hostname: text(node, "hostname", path), resources: noResources() };
}

function readInfrastructure(document: Mapping, settings: Mapping): InfrastructureData {
  const data = infrastructureDefaults();
  const ssh = optionalMapping(settings, "ssh", "settings", "SshConfig");
  if (ssh) {
    const privateKey = requiredMapping(ssh, "private_key", "settings.ssh", "PublicKeyConfig");
    data.ssh_user = text(ssh, "user", "settings.ssh");
    data.ssh_private_key_path = text(privateKey, "path", "settings.ssh.private_key");
    const passphrase = optionalText(ssh, "private_key_password", "settings.ssh");
    if (passphrase !== undefined) data.sshPrivateKeyPassword = passphrase;
  }

  const infrastructure = optionalMapping(document, "infrastructure", "", "Infrastructure");
  if (infrastructure?.type !== "k8s_installation") return data;
  const cluster = optionalMapping(infrastructure, "kuberenetes_cluster", "infrastructure", "KubernetesClusterConfig");
  const controlPlane = readNodes(cluster, "control_plane_nodes");
  const workers = readNodes(cluster, "worker_nodes");
  data.control_plane_nodes = controlPlane.map((node, index) =>
    machineRow(node, `infrastructure.kuberenetes_cluster.control_plane_nodes.${index}`),
  );
  data.worker_nodes = workers.map((node, index) =>
    machineRow(node, `infrastructure.kuberenetes_cluster.worker_nodes.${index}`),
  );
  // Every machine shares one port; the first control-plane machine tells it.
  if (controlPlane.length > 0) {
    const port = optionalPort(controlPlane[0], "ssh_port", "infrastructure.kuberenetes_cluster.control_plane_nodes.0");
    if (port !== undefined) data.ssh_port = String(port);
  }
  return data;
}

function readDns(section: Mapping, certificate: CertificateSection): void {
  if (isAbsent(section.provider)) fail("cert_manager", "missing field `provider`");
  const provider = variant(section.provider, "cert_manager.provider", DNS_PROVIDERS);
  certificate.method = "automatic-dns";
  certificate.dnsProvider = provider;
  if (isAbsent(section.credentials)) fail("cert_manager", "missing field `credentials`");
  if (!isMapping(section.credentials)) {
    invalidType("cert_manager.credentials", section.credentials, "a map");
  }
  const credentials = section.credentials;
  for (const [key, value] of Object.entries(credentials)) {
    if (typeof value !== "string") {
      invalidType(`cert_manager.credentials.${key}`, value, "a string");
    }
  }
  for (const [documentKey, field] of DNS_CREDENTIAL_FIELDS[provider]) {
    certificate[field] = text(credentials, documentKey, "cert_manager.credentials");
  }
  const resolver = optionalMapping(section, "resolver", "cert_manager", "Dns01Resolver");
  const route53 = resolver && optionalMapping(resolver, "route53", "cert_manager.resolver", "Route53Resolver");
  const rfc2136 = resolver && optionalMapping(resolver, "rfc2136", "cert_manager.resolver", "Rfc2136Resolver");
  certificate.route53Region = text(route53, "region", "cert_manager.resolver.route53");
  certificate.route53HostedZoneId = text(route53, "hostedZoneID", "cert_manager.resolver.route53");
  certificate.rfc2136Nameserver = text(rfc2136, "nameserver", "cert_manager.resolver.rfc2136");
  certificate.rfc2136TsigKeyName = text(rfc2136, "tsigKeyName", "cert_manager.resolver.rfc2136");
  certificate.rfc2136TsigAlgorithm = text(rfc2136, "tsigAlgorithm", "cert_manager.resolver.rfc2136");
}

// A certificate method the back end does not take is refused rather than
// dropped, so the operator learns the file was not taken whole.
function readCertificate(document: Mapping, configuration: ConfigurationData): void {
  const section = optionalMapping(document, "cert_manager", "", "CertManagerInput");
  if (!section) return;
  if (isAbsent(section.type)) fail("cert_manager", "missing field `type`");
  const type = variant(section.type, "cert_manager.type", ["manual", "http01", "dns01"] as const);
  const certificate = certificateDefaults();
  if (type === "manual") {
    certificate.method = "manual";
    certificate.manualCertPath = text(section, "cert_path", "cert_manager");
    certificate.manualKeyPath = text(section, "key_path", "cert_manager");
  } else {
    configuration.domain.noticeEmail = text(section, "email", "cert_manager");
    if (type === "http01") certificate.method = "automatic-http";
    else readDns(section, certificate);
  }
  configuration.certificate = certificate;
}

function readConfiguration(document: Mapping, settings: Mapping): ConfigurationData {
  const configuration = configurationDefaults();
  const global = optionalMapping(settings, "global", "settings", "GlobalApplicationValues");
  configuration.domain.domain = text(global, "hostname", "settings.global");
  readCertificate(document, configuration);

  const platformCore = optionalMapping(document, "platform_core", "", "PlatformCoreApplicationValues");
  const smtp = platformCore && optionalMapping(platformCore, "smtpClient", "platform_core", "SmtpClientValues");
  if (smtp) {
    const path = "platform_core.smtpClient";
    configuration.smtp = {
      ...configuration.smtp,
      host: text(smtp, "host", path),
      from: text(smtp, "from", path),
      username: text(smtp, "username", path),
      password: text(smtp, "password", path),
      port: optionalPort(smtp, "port", path) ?? 587,
      useSsl: flag(smtp, "useSsl", path),
    };
  }
  const admin = platformCore && optionalMapping(platformCore, "admin_user", "platform_core", "AdminUserValues");
  if (admin) {
    const path = "platform_core.admin_user";
    configuration.admin = {
      username: text(admin, "username", path),
      firstName: text(admin, "first_name", path),
      lastName: text(admin, "last_name", path),
      email: text(admin, "email", path),
    };
  }
  return configuration;
}

// Throws DocumentReadError with the reason when the document cannot be read.
export function readConfigDocument(document: unknown): ImportedAnswers {
  if (!isMapping(document)) invalidType("", document, "struct Config");
  const settings = requiredMapping(document, "settings", "", "Settings");
  return {
    bundles_to_install: readBundles(document),
    infrastructure: readInfrastructure(document, settings),
    configuration: readConfiguration(document, settings),
  };
}

// The answers of the other steps, the module list and the installed modules
// stay; the machines, the SSH credential and the configuration are replaced
// whole (earlier check results are dropped).
export function applyImportedAnswers(answers: ImportedAnswers, stepData: StepData): StepData {
  return {
    ...stepData,
    modules: { ...stepData.modules, bundles_to_install: [...answers.bundles_to_install] },
    infrastructure: answers.infrastructure,
    configuration: answers.configuration,
  };
}
