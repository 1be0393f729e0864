// The whole wizard with its real steps, for the steps' tests: the locale is
// chosen without asking the back end, notifications show.
import "./blobText";
import { act, fireEvent, render, screen, within } from "@testing-library/react";

import type { SupportedLocale } from "../i18n";
import { NotificationProvider, NotificationViewport } from "../kit/notifications";
import { LocaleProvider } from "../locale/LocaleProvider";
import { Wizard } from "../wizard/Wizard";

export function renderWizard(locale: SupportedLocale = "en") {
  return render(
    <LocaleProvider chooseLocale={async () => locale}>
      <NotificationProvider>
        <NotificationViewport />
        <Wizard />
      </NotificationProvider>
    </LocaleProvider>,
  );
}

export async function clickNext() {
  await act(async () => fireEvent.click(screen.getByRole("button", { name: "Next" })));
}

// Accepts the terms when on Welcome, then Next until the heading names it.
export async function nextUntil(heading: string) {
  // The start-up load may take a while on a busy machine.
  const shown = await screen.findByRole("heading", { level: 1 }, { timeout: 15_000 });
  if (shown.textContent === heading) return;
  const terms = screen.queryByRole("checkbox", { name: /I accept the/ }) as HTMLInputElement | null;
  if (terms && !terms.checked) fireEvent.click(terms);
  for (let steps = 0; steps < 5; steps++) {
    await clickNext();
    if (screen.getByRole("heading", { level: 1 }).textContent === heading) return;
  }
  throw new Error(`Next never reached ${heading}`);
}

const typeInto = (label: string, value: string) =>
  fireEvent.change(screen.getByLabelText(label, { selector: "input, select" }), { target: { value } });

// Every field of the Configuration step filled so that its rules pass (a
// DNS provider, Cloudflare); the back end must still pass its checks.
export function fillConfiguration() {
  typeInto("Deployment domain", "  platform.example.test ");
  typeInto("Email for certificate notices", "certs@example.test");
  typeInto("API token", "cf-token");
  typeInto("SMTP host", "smtp.example.test");
  typeInto("Port", "465");
  typeInto("SMTP username", "mailer");
  typeInto("SMTP password", "mail secret");
  typeInto("From email address", "noreply@example.test");
  typeInto("From display name", "Platform");
  fireEvent.click(screen.getByRole("checkbox", { name: "Use SSL / TLS to connect to the SMTP server." }));
  typeInto("First name", "Ada");
  typeInto("Last name", "Admin");
  typeInto("Email", "ada@example.test");
  typeInto("Username", "admin");
}

// The Configuration step's three back-end checks, passing.
export const configurationChecksPass = {
  validate_deployment_domain: null,
  validate_smtp_client_values: null,
  validate_cert_manager_data: null,
};

const CONTROL_PLANE = ["10.0.0.1", "10.0.0.2", "10.0.0.3"];
const WORKERS = ["10.0.0.4", "10.0.0.5"];

// The Infrastructure step's checks for the machines of fillInfrastructure:
// the key path is fine and every machine answers with room to spare.
export const infrastructureChecksPass = {
  validate_ssh_private_key_path: null,
  fetch_vm_cluster_resources: ({ params }: Record<string, unknown>) => {
    const { vm_nodes, ssh_port } = params as { vm_nodes: { hostname: string }[]; ssh_port: string | null };
    const port = ssh_port === null || ssh_port === "" ? 22 : Number(ssh_port);
    const resources = { cpu: 8, memory_mb: 32768, storage_mb: 512000 };
    return Object.fromEntries(
      vm_nodes.map(({ hostname }) => [`${hostname}:${port}`, { status: "success", resources }]),
    );
  },
};

// The SSH credential and five machines on the Infrastructure step.
export function fillInfrastructure() {
  typeInto("SSH user", "ubuntu");
  typeInto("Private key path", "/keys/id_ed25519");
  const group = (name: string) => within(screen.getByRole("region", { name }));
  const rows = (name: string) => group(name).getAllByRole("textbox", { name: /^Address \d+$/ });
  CONTROL_PLANE.forEach((host, index) =>
    fireEvent.change(rows("Control Plane Virtual Machines")[index], { target: { value: host } }),
  );
  WORKERS.forEach((host, index) => {
    if (index >= rows("Worker Virtual Machines").length) {
      fireEvent.click(group("Worker Virtual Machines").getByRole("button", { name: "Add VM" }));
    }
    fireEvent.change(rows("Worker Virtual Machines")[index], { target: { value: host } });
  });
}
