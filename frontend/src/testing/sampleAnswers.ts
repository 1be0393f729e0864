// Filled-in answers for the tests of the configuration document.
import type { StepData } from "../wizard/stepData";
import { certificateDefaults, configurationDefaults } from "../wizard/steps/configuration/data";
import { defaultStepData } from "../wizard/steps";
import type { MachineRow } from "../wizard/steps/infrastructure/data";

export const MODULE_A = "0b0e9a4c-1f61-4ad6-9f49-6a1a2a4b5c01";
export const MODULE_B = "0b0e9a4c-1f61-4ad6-9f49-6a1a2a4b5c02";
export const MODULE_B_CHILD = "0b0e9a4c-1f61-4ad6-9f49-6a1a2a4b5c03";

export function machine(hostname: string, checked = true): MachineRow {
  return checked
    ? { hostname, connectionCheck: "succeed", resources: { cpu: 4, memory_mb: 8192, storage_mb: 40960 } }
    : { hostname, resources: { cpu: 0, memory_mb: 0, storage_mb: 0 } };
}

export function sampleAnswers(): StepData {
  const answers = defaultStepData();
  answers.welcome = { termsAccepted: true, telemetryEnabled: true };
  answers.modules.bundles_to_install = [MODULE_A, MODULE_B, MODULE_B_CHILD];
  answers.infrastructure = {
    control_plane_nodes: [machine("10.0.0.1"), machine("10.0.0.2"), machine("10.0.0.3")],
    worker_nodes: [machine("10.0.0.4"), machine("10.0.0.5")],
    ssh_user: "ubuntu",
    ssh_private_key_path: "~/.ssh/id_ed25519",
    sshPrivateKeyPassword: "key passphrase",
    ssh_port: "2222",
  };
  answers.configuration = {
    ...configurationDefaults(),
    domain: { domain: "platform.example.test", noticeEmail: "certs@example.test" },
    certificate: {
      ...certificateDefaults(),
      method: "automatic-dns",
      dnsProvider: "cloudflare",
      cloudflareApiToken: "cf-token",
    },
    smtp: {
      host: "smtp.example.test",
      port: 465,
      username: "mailer",
      password: "mail secret",
      from: "noreply@example.test",
      fromName: "Platform",
      useSsl: true,
    },
    admin: { firstName: "Ada", lastName: "Admin", email: "ada@example.test", username: "admin" },
  };
  return answers;
}
