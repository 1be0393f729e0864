// The configuration document built from the wizard's answers, afresh at
// every use: for install, send_telemetry, validate_cert_manager_data and
// download_config.
import type { StepId } from "../steps";
import type { StepData } from "../wizard/stepData";
import type { CertificateSection, ConfigurationData } from "../wizard/steps/configuration/data";
import type { InfrastructureData, MachineRow } from "../wizard/steps/infrastructure/data";
import type { CertManagerDocument, ConfigDocument, DocumentNode } from "./configDocument";
import { DNS_CREDENTIAL_FIELDS } from "./dnsCredentials";
import { readSshPort, SSH_PORT_ERROR } from "./sshPort";

// An answer no document can carry; the wizard shows `text` at `key` of the
// step.
export class StepAnswerError extends Error {
  constructor(
    readonly stepId: StepId,
    readonly key: string,
    readonly text: string,
  ) {
    super(`${stepId}.${key}: ${text}`);
    this.name = "StepAnswerError";
  }
}

// Rows without a host name stay on screen but are no machines: the back end
// would try to reach them.
function nodes(rows: readonly MachineRow[], port: number, user: string): DocumentNode[] {
  return rows
    .map((row) => row.hostname.trim())
    .filter((hostname) => hostname !== "")
    .map((hostname) => ({ hostname, ssh_port: port, ssh_user: user }));
}

function infrastructureOf(infrastructure: InfrastructureData): ConfigDocument["infrastructure"] {
  // The port the document carries is the one the machines were probed on.
  const port = readSshPort(infrastructure.ssh_port);
  if (port === null) throw new StepAnswerError("infrastructure", "ssh.ssh_port", SSH_PORT_ERROR);
  return {
    type: "k8s_installation",
    kuberenetes_cluster: {
      control_plane_nodes: nodes(infrastructure.control_plane_nodes, port, infrastructure.ssh_user),
      worker_nodes: nodes(infrastructure.worker_nodes, port, infrastructure.ssh_user),
    },
  };
}

function dnsSection(certificate: CertificateSection, email: string): CertManagerDocument | null {
  const provider = certificate.dnsProvider;
  const fields = DNS_CREDENTIAL_FIELDS[provider] ?? [];
  const credentials = Object.fromEntries(fields.map(([key, field]) => [key, certificate[field]]));
  if (Object.values(credentials).every((value) => value === "")) return null;
  const section = { type: "dns01" as const, provider, email, credentials };
  if (provider === "route53") {
    return {
      ...section,
      resolver: { route53: { region: certificate.route53Region, hostedZoneID: certificate.route53HostedZoneId } },
    };
  }
  if (provider === "rfc2136") {
    return {
      ...section,
      resolver: {
        rfc2136: {
          nameserver: certificate.rfc2136Nameserver,
          tsigKeyName: certificate.rfc2136TsigKeyName,
          tsigAlgorithm: certificate.rfc2136TsigAlgorithm,
        },
      },
    };
  }
  return section;
}

function certManagerOf(configuration: ConfigurationData): CertManagerDocument | null {
  const { certificate } = configuration;
  const email = configuration.domain.noticeEmail;
  switch (certificate.method) {
    case "manual":
      return { type: "manual", cert_path: certificate.manualCertPath, key_path: certificate.manualKeyPath };
    case "automatic-http":
      return { type: "http01", email };
    case "automatic-dns":
      return dnsSection(certificate, email);
  }
}

function platformCoreOf({ smtp, admin }: ConfigurationData): ConfigDocument["platform_core"] {
  const platformCore: ConfigDocument["platform_core"] = {};
  if (smtp.host !== "") {
    platformCore.smtpClient = {
      host: smtp.host,
      port: smtp.port,
      from: smtp.from,
      username: smtp.username,
      password: smtp.password,
      useSsl: smtp.useSsl,
    };
  }
  if (admin.username !== "" || admin.email !== "") {
    platformCore.admin_user = {
      username: admin.username,
      first_name: admin.firstName,
      last_name: admin.lastName,
      email: admin.email,
    };
  }
  return platformCore;
}

// Throws StepAnswerError for an answer that no document can carry (an SSH
// port the port rule refuses).
export function buildConfigDocument(
  stepData: StepData,
  { autoFilledWithMockData }: { autoFilledWithMockData: boolean },
): ConfigDocument {
  const { infrastructure, configuration } = stepData;
  const hostname = configuration.domain.domain.trim();
  const ssh: ConfigDocument["settings"]["ssh"] = {
    user: infrastructure.ssh_user,
    public_key: { path: "" },
    private_key: { path: infrastructure.ssh_private_key_path },
  };
  if (infrastructure.sshPrivateKeyPassword) ssh.private_key_password = infrastructure.sshPrivateKeyPassword;
  return {
    settings: { name: "", env: "", ...(hostname !== "" ? { global: { hostname } } : {}), ssh },
    infrastructure: infrastructureOf(infrastructure),
    products: { bundles_to_install: [...stepData.modules.bundles_to_install] },
    platform_core: platformCoreOf(configuration),
    cert_manager: certManagerOf(configuration),
    autoFilledWithMockData,
  };
}
