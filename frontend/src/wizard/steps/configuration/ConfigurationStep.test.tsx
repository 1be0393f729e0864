import { act, cleanup, fireEvent, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { buildConfigDocument } from "../../../document/buildConfigDocument";
import { deferred, installFakeBackEnd, type FakeBackEnd } from "../../../testing/fakeBackEnd";
import {
  configurationChecksPass,
  fillConfiguration,
  fillInfrastructure,
  infrastructureChecksPass,
  nextUntil,
  renderWizard,
} from "../../../testing/renderWizard";
import { sampleAnswers } from "../../../testing/sampleAnswers";

const SYSTEM = "11111111-1111-4111-8111-111111111111";
const catalog = [
  {
    id: SYSTEM,
    namespace: "core",
    name: "Core",
    description: "",
    version: "1.0.0",
    system: true,
    resources: { cpu: 1, memory_mb: 512, storage_mb: 1024 },
  },
];

const issue = (code: string, message: string | null) => [{ code, message, params: {} }];

let backEnd: FakeBackEnd;

beforeEach(() => {
  backEnd = installFakeBackEnd({
    first_time_installation: true,
    get_available_modules: catalog,
    get_installed_modules: [],
    check_updates: null,
    ...infrastructureChecksPass,
    ...configurationChecksPass,
  });
});

afterEach(() => {
  cleanup();
  backEnd.remove();
  vi.restoreAllMocks();
});

const heading = () => screen.getByRole("heading", { level: 1 }).textContent;
const button = (name: string) => screen.getByRole("button", { name });
const next = () => act(async () => fireEvent.click(button("Next")));
const input = (label: string) => screen.getByLabelText(label, { selector: "input, select" }) as HTMLInputElement;
const type = (label: string, value: string) => fireEvent.change(input(label), { target: { value } });
const card = (title: string) => screen.getByRole("region", { name: title });
// The step's own checks asked of the back end, in order.
const stepChecks = () => backEnd.commands().filter((command) => command in configurationChecksPass);
const callsOf = (command: string) => backEnd.calls.filter((call) => call.command === command);
// The texts shown as errors, in page order.
const shownErrors = () => screen.queryAllByRole("alert").map((alert) => alert.textContent);

async function openConfiguration() {
  renderWizard();
  await nextUntil("Infrastructure");
  fillInfrastructure();
  await nextUntil("Configuration");
}

function chooseMethod(label: string) {
  fireEvent.click(screen.getByRole("radio", { name: new RegExp(`^${label}`) }));
}

// Every field filled, DNS-01 with Cloudflare.
const fillValidAnswers = fillConfiguration;

describe("Next on the Configuration step", () => {
  it("shows the local rules' errors and asks the back end nothing", async () => {
    await openConfiguration();
    type("Port", "");
    await next();
    expect(heading()).toBe("Configuration");
    expect(shownErrors()).toEqual(Array(10).fill("Required"));
    expect(within(card("Outbound email (SMTP)")).getAllByRole("alert")).toHaveLength(3);
    expect(stepChecks()).toEqual([]);
    // Typing clears the field's error alone.
    type("SMTP host", "smtp.example.test");
    expect(shownErrors()).toHaveLength(9);
  });

  it("sends the trimmed domain and the whole SMTP section, no certificate check for a DNS provider, and advances", async () => {
    await openConfiguration();
    fillValidAnswers();
    await next();
    expect(heading()).toBe("Review & Install");
    expect(callsOf("validate_deployment_domain").map((call) => call.args)).toEqual([
      { domain: "platform.example.test" },
    ]);
    expect(callsOf("validate_smtp_client_values").map((call) => call.args)).toEqual([
      {
        smtpClient: {
          host: "smtp.example.test",
          port: 465,
          username: "mailer",
          password: "mail secret",
          from: "noreply@example.test",
          fromName: "Platform",
          useSsl: true,
          validated: false,
        },
        autoFilledWithMockData: false,
      },
    ]);
    expect(callsOf("validate_cert_manager_data")).toEqual([]);
  });

  it("starts the three checks together and shows every answer at its place", async () => {
    const answers = {
      domain: deferred<unknown>(),
      smtp: deferred<unknown>(),
      certificate: deferred<unknown>(),
    };
    backEnd.answer("validate_deployment_domain", () => answers.domain.promise);
    backEnd.answer("validate_smtp_client_values", () => answers.smtp.promise);
    backEnd.answer("validate_cert_manager_data", () => answers.certificate.promise);
    await openConfiguration();
    fillValidAnswers();
    chooseMethod("Automatic with public domain check");
    act(() => void fireEvent.click(button("Next")));
    await act(async () => {});
    // All three are asked before any answers.
    expect(stepChecks().sort()).toEqual([
      "validate_cert_manager_data",
      "validate_deployment_domain",
      "validate_smtp_client_values",
    ]);
    const [certificateCall] = callsOf("validate_cert_manager_data");
    expect(certificateCall.args.config).toMatchObject({
      settings: { global: { hostname: "platform.example.test" } },
      cert_manager: { type: "http01", email: "certs@example.test" },
      autoFilledWithMockData: false,
    });
    await act(async () => {
      answers.domain.reject({ hostname: issue("domain_wildcard", "Wildcard domains are not supported by the rule") });
      answers.smtp.reject({ __all__: issue("smtp_connection", "Connection refused") });
      answers.certificate.reject({
        http01: issue("http01_validation_failed", "HTTP reachability check failed: Failed to reach domain"),
      });
    });
    expect(heading()).toBe("Configuration");
    expect(within(card("Deployment domain")).getByRole("alert").textContent).toBe("Wildcard domains are not supported");
    expect(within(card("Outbound email (SMTP)")).getByRole("alert").textContent).toBe("Connection refused");
    expect(within(card("Public domain check")).getByRole("alert").textContent).toBe(
      "HTTP reachability check failed: Failed to reach domain",
    );
  });

  it.each([
    [
      "a certificate report the step has no field for",
      "validate_cert_manager_data",
      { schema: issue("invalid", "missing field `settings`") },
      "Upload certificate",
    ],
    [
      "a domain check that is refused with a text",
      "validate_deployment_domain",
      "Command validate_deployment_domain not found",
      "Deployment domain",
    ],
    [
      "an SMTP report entry without a message",
      "validate_smtp_client_values",
      { host: issue("Invalid hostname", null) },
      "Outbound email (SMTP)",
    ],
  ])("stays on the step for %s, and says why", async (_, command, rejection, cardTitle) => {
    backEnd.answer(command, () => Promise.reject(rejection));
    await openConfiguration();
    fillValidAnswers();
    chooseMethod("Upload existing certificate");
    type("Fullchain certificate file", "/certs/fullchain.pem");
    type("Private key file", "/certs/privkey.pem");
    await next();
    expect(heading()).toBe("Configuration");
    const shown = within(card(cardTitle)).getByRole("alert").textContent;
    expect(shown).toBe(
      typeof rejection === "string"
        ? rejection
        : command === "validate_smtp_client_values"
          ? "Invalid hostname"
          : "missing field `settings`",
    );
  });
});

describe("the cards' Validate actions", () => {
  it("checks a DNS provider locally only, and an edited token loses the mark", async () => {
    await openConfiguration();
    const dns = () => card("DNS provider");
    fireEvent.click(within(dns()).getByRole("button", { name: "Validate" }));
    expect(within(dns()).getByRole("alert").textContent).toBe("Required");
    type("API token", "cf-token");
    fireEvent.click(within(dns()).getByRole("button", { name: "Validate" }));
    expect(within(dns()).getByRole("status", { name: "Certificate setup verified" }).textContent).toBe("Verified");
    type("API token", "cf-token-2");
    expect(within(dns()).queryByRole("status")).toBeNull();
    // Another provider has fields of its own.
    fireEvent.change(input("DNS provider"), { target: { value: "route53" } });
    expect(
      ["Access key ID", "Secret access key", "Region", "Hosted zone ID"].map((label) => input(label).type),
    ).toEqual(["text", "password", "text", "text"]);
    expect(callsOf("validate_cert_manager_data")).toEqual([]);
  });

  it("checks uploaded files locally, then with the back end, with paths picked in the native dialog", async () => {
    await openConfiguration();
    chooseMethod("Upload existing certificate");
    const upload = () => card("Upload certificate");
    fireEvent.click(within(upload()).getByRole("button", { name: "Validate" }));
    expect(
      within(upload())
        .getAllByRole("alert")
        .map((alert) => alert.textContent),
    ).toEqual(["Required", "Required"]);
    expect(callsOf("validate_cert_manager_data")).toEqual([]);

    backEnd.answer("dialog.open", "/picked/fullchain.pem");
    const [certBrowse, keyBrowse] = within(upload()).getAllByRole("button", { name: "Browse" });
    await act(async () => fireEvent.click(certBrowse));
    expect(input("Fullchain certificate file").value).toBe("/picked/fullchain.pem");
    expect(callsOf("dialog.open")[0].args).toMatchObject({ multiple: false, directory: false });
    backEnd.answer("dialog.open", null);
    await act(async () => fireEvent.click(keyBrowse));
    expect(input("Private key file").value).toBe("");
    type("Private key file", "/missing/privkey.pem");

    backEnd.answer("validate_cert_manager_data", () =>
      Promise.reject({ key_path: issue("cert_file_missing", "Key file not found: /missing/privkey.pem") }),
    );
    await act(async () => fireEvent.click(within(upload()).getByRole("button", { name: "Validate" })));
    expect(callsOf("validate_cert_manager_data")[0].args.config).toMatchObject({
      cert_manager: { type: "manual", cert_path: "/picked/fullchain.pem", key_path: "/missing/privkey.pem" },
    });
    expect(within(upload()).getByRole("alert").textContent).toBe("Key file not found: /missing/privkey.pem");
    expect(within(upload()).queryByRole("status")).toBeNull();

    backEnd.answer("validate_cert_manager_data", null);
    await act(async () => fireEvent.click(within(upload()).getByRole("button", { name: "Validate" })));
    expect(within(upload()).getByRole("status", { name: "Certificate setup verified" })).toBeTruthy();
  });

  it("runs the public domain check with Validate, busy while it runs", async () => {
    const answer = deferred<unknown>();
    backEnd.answer("validate_cert_manager_data", () => answer.promise);
    await openConfiguration();
    chooseMethod("Automatic with public domain check");
    const validate = within(card("Public domain check")).getByRole("button", { name: "Validate" }) as HTMLButtonElement;
    await act(async () => fireEvent.click(validate));
    expect(validate.getAttribute("aria-busy")).toBe("true");
    await act(async () => answer.resolve(null));
    expect(validate.disabled).toBe(false);
    expect(
      within(card("Public domain check")).getByRole("status", { name: "Certificate setup verified" }),
    ).toBeTruthy();
    chooseMethod("Upload existing certificate");
    chooseMethod("Automatic with public domain check");
    expect(within(card("Public domain check")).queryByRole("status")).toBeNull();
  });

  it("checks SMTP locally, then connects; an edit removes Connected and a refusal shows at the top of the card", async () => {
    await openConfiguration();
    const smtp = () => card("Outbound email (SMTP)");
    const validate = () => act(async () => fireEvent.click(within(smtp()).getByRole("button", { name: "Validate" })));
    await validate();
    expect(callsOf("validate_smtp_client_values")).toEqual([]);
    expect(
      within(smtp())
        .getAllByRole("alert")
        .map((alert) => alert.textContent),
    ).toEqual(["Required", "Required"]);

    type("SMTP host", "smtp.example.test");
    type("From email address", "noreply@example.test");
    await validate();
    expect(within(smtp()).getByRole("status", { name: "SMTP server connected" }).textContent).toBe("Connected");
    type("SMTP password", "wrong");
    expect(within(smtp()).queryByRole("status")).toBeNull();

    backEnd.answer("validate_smtp_client_values", () =>
      Promise.reject({ __all__: issue("smtp_credentials", "535 5.7.8 Authentication credentials invalid") }),
    );
    await validate();
    expect(within(smtp()).getByRole("alert").textContent).toBe("535 5.7.8 Authentication credentials invalid");
  });

  it("keeps Connected off when the section was edited while the check ran", async () => {
    const answer = deferred<unknown>();
    backEnd.answer("validate_smtp_client_values", () => answer.promise);
    await openConfiguration();
    type("SMTP host", "smtp.example.test");
    type("From email address", "noreply@example.test");
    await act(async () =>
      fireEvent.click(within(card("Outbound email (SMTP)")).getByRole("button", { name: "Validate" })),
    );
    type("SMTP host", "other.example.test");
    await act(async () => answer.resolve(null));
    expect(within(card("Outbound email (SMTP)")).queryByRole("status")).toBeNull();
  });
});

describe("the domain field", () => {
  it("checks the domain when it loses focus, and applies only the newest answer", async () => {
    const answers: ReturnType<typeof deferred<unknown>>[] = [];
    backEnd.answer("validate_deployment_domain", () => {
      const answer = deferred<unknown>();
      answers.push(answer);
      return answer.promise;
    });
    await openConfiguration();
    const field = input("Deployment domain");
    const domainCard = () => card("Deployment domain");
    type("Deployment domain", "https://platform.example.test");
    await act(async () => fireEvent.blur(field));
    type("Deployment domain", "*.example.test");
    await act(async () => fireEvent.blur(field));
    await act(async () => answers[1].reject({ hostname: issue("domain_wildcard", "Wildcard") }));
    // The older answer comes last and is dropped.
    await act(async () => answers[0].reject({ hostname: issue("domain_scheme", "Scheme") }));
    expect(within(domainCard()).getByRole("alert").textContent).toBe("Wildcard domains are not supported");
    expect(callsOf("validate_deployment_domain").map((call) => call.args.domain)).toEqual([
      "https://platform.example.test",
      "*.example.test",
    ]);

    type("Deployment domain", "platform.example.test");
    expect(within(domainCard()).queryByRole("alert")).toBeNull();
    type("Deployment domain", "  ");
    await act(async () => fireEvent.blur(field));
    expect(callsOf("validate_deployment_domain")).toHaveLength(2);
  });
});

describe("after an earlier run", () => {
  it("shows the stored answers read-only, with secrets hidden, while Validate and Next still check them", async () => {
    const stored = sampleAnswers();
    stored.modules.bundles_to_install = [SYSTEM];
    stored.configuration.certificate = {
      ...stored.configuration.certificate,
      method: "manual",
      manualCertPath: "/c.pem",
      manualKeyPath: "/k.pem",
    };
    backEnd.answer("first_time_installation", false);
    backEnd.answer("get_config", buildConfigDocument(stored, { autoFilledWithMockData: false }));
    backEnd.answer("validate_cert_manager_data", () =>
      Promise.reject({ cert_path: issue("cert_file_missing", "Certificate file not found: /c.pem") }),
    );
    await openConfiguration();

    const inputs = screen
      .getAllByRole("textbox")
      .concat(screen.getAllByRole("radio"), screen.getAllByRole("checkbox"), screen.getAllByRole("spinbutton"), [
        input("SMTP password"),
      ]);
    expect(inputs.length).toBeGreaterThan(10);
    expect(inputs.filter((element) => !(element as HTMLInputElement).disabled)).toEqual([]);
    expect(
      within(card("Upload certificate"))
        .getAllByRole("button", { name: "Browse" })
        .every((browse) => (browse as HTMLButtonElement).disabled),
    ).toBe(true);
    expect(input("Deployment domain").value).toBe("platform.example.test");
    expect(input("SMTP password")).toMatchObject({ type: "password", value: "mail secret" });

    await act(async () =>
      fireEvent.click(within(card("Outbound email (SMTP)")).getByRole("button", { name: "Validate" })),
    );
    expect(within(card("Outbound email (SMTP)")).getByRole("status", { name: "SMTP server connected" })).toBeTruthy();

    await next();
    expect(heading()).toBe("Configuration");
    expect(stepChecks().sort()).toEqual([
      "validate_cert_manager_data",
      "validate_deployment_domain",
      "validate_smtp_client_values",
      "validate_smtp_client_values",
    ]);
    expect(within(card("Upload certificate")).getByRole("alert").textContent).toBe(
      "Certificate file not found: /c.pem",
    );
  });
});

describe("secrets", () => {
  it.each([
    ["cloudflare", ["API token"]],
    ["route53", ["Secret access key"]],
    ["digitalocean", ["API token"]],
    ["hetzner", ["API token"]],
    ["rfc2136", ["TSIG secret"]],
  ])("%s's secrets are typed into password inputs", async (provider, labels) => {
    await openConfiguration();
    fireEvent.change(input("DNS provider"), { target: { value: provider } });
    for (const label of labels) expect(input(label).type).toBe("password");
    expect(input("SMTP password").type).toBe("password");
  });
});
