import "../testing/blobText";
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { useEffect, useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { NotificationProvider, NotificationViewport, useNotifications } from "../kit/notifications";
import { LocaleProvider } from "../locale/LocaleProvider";
import { sampleAnswers } from "../testing/sampleAnswers";
import { deferred, installFakeBackEnd, type FakeBackEnd } from "../testing/fakeBackEnd";
import { buildConfigDocument } from "../document/buildConfigDocument";
import type { StepId } from "../steps";
import type { StepDefinition, StepDefinitions, StepProps } from "./stepDefinition";
import { STEP_DEFINITIONS } from "./steps";
import { ErrorText } from "./ErrorText";
import { useBeforeNext } from "./useBeforeNext";
import { Wizard } from "./Wizard";
import { useWizard, type BeforeNextCheck } from "./WizardContext";

const SYSTEM = "11111111-1111-4111-8111-111111111111";
const OPTIONAL = "22222222-2222-4222-8222-222222222222";
const INSTALLED = "33333333-3333-4333-8333-333333333333";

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
  {
    id: OPTIONAL,
    namespace: "extra",
    name: "Extra",
    description: "",
    version: "2.0.0",
    system: false,
    resources: { cpu: 0.5, memory_mb: 256, storage_mb: 0 },
  },
];

const english = async () => "en" as const;

// Before-next checks the probe steps register, by step.
let checks: Partial<Record<StepId, BeforeNextCheck>> = {};

function RegisterCheck({ check }: { check: BeforeNextCheck }) {
  useBeforeNext(check);
  return null;
}

// Shows what the wizard hands a step: its answers, its errors and the
// wizard's flags; a counter that only a re-created step starts again.
function Probe<Id extends StepId>({ data, errors, onImportConfig, onChange }: StepProps<Id>) {
  const wizard = useWizard();
  const [clicks, setClicks] = useState(0);
  const check = checks[wizard.currentStepId];
  return (
    <div>
      {check && <RegisterCheck check={check} />}
      <h1>{wizard.currentStepId}</h1>
      <pre data-testid="data">{JSON.stringify(data)}</pre>
      <pre data-testid="errors">{JSON.stringify(errors)}</pre>
      <pre data-testid="first-time">{String(wizard.firstTimeInstallation)}</pre>
      <button type="button" onClick={() => setClicks(clicks + 1)}>
        clicked {clicks}
      </button>
      <button type="button" onClick={() => onChange("probe" as never, true as never)}>
        change
      </button>
      <input
        type="file"
        data-testid="import"
        onChange={(event) => void onImportConfig(Array.from(event.target.files ?? []))}
      />
    </div>
  );
}

// The real definitions (defaults, validators, pre-loads) with the probe as
// every step's content except Welcome's.
const probeDefinitions = Object.fromEntries(
  Object.entries(STEP_DEFINITIONS).map(([id, definition]) => [
    id,
    id === "welcome" ? definition : { ...(definition as StepDefinition<StepId>), Component: Probe },
  ]),
) as unknown as StepDefinitions;

function renderWizard(definitions: StepDefinitions = probeDefinitions) {
  return render(
    <LocaleProvider chooseLocale={english}>
      <NotificationProvider>
        <NotificationViewport />
        <Wizard definitions={definitions} />
      </NotificationProvider>
    </LocaleProvider>,
  );
}

const shown = (testId: string) => JSON.parse(screen.getByTestId(testId).textContent ?? "null");
// The notices of a role, each as its paragraphs: the files it is about, then
// its message.
const notices = (role: "alert" | "status") =>
  screen.queryAllByRole(role).map((notice) => Array.from(notice.querySelectorAll("p"), (p) => p.textContent));
const heading = () => screen.getByRole("heading", { level: 1 }).textContent;
const next = () => fireEvent.click(screen.getByRole("button", { name: "Next" }));
const stepButtons = () =>
  within(screen.getByRole("navigation", { name: "Installation steps" })).getAllByRole("button") as HTMLButtonElement[];

function yamlFile(text: string, name = "config.yaml") {
  return new File([text], name, { type: "application/yaml" });
}

async function importFile(file: File) {
  await act(async () => {
    fireEvent.change(screen.getByTestId("import"), { target: { files: [file] } });
  });
}

function drop(files: File[]) {
  const target = screen.getByRole("main");
  const dataTransfer = { types: ["Files"], files, items: [], dropEffect: "none" };
  fireEvent.dragEnter(target, { dataTransfer });
  fireEvent.dragOver(target, { dataTransfer });
  return act(async () => {
    fireEvent.drop(target, { dataTransfer });
  });
}

// The Configuration step's answers in a document, enough for its rules to
// let Next pass.
const configurationYaml =
  "cert_manager: {type: dns01, provider: cloudflare, email: certs@example.test, credentials: {api-token: t}}\n" +
  "platform_core:\n" +
  "  smtpClient: {host: smtp.example.test, port: 587, from: noreply@example.test}\n" +
  "  admin_user: {username: admin, first_name: Ada, last_name: Admin, email: ada@example.test}\n";

async function acceptTermsAndGoTo(step: StepId) {
  fireEvent.click(screen.getByRole("checkbox", { name: /I accept the/ }));
  const order: StepId[] = ["welcome", "modules", "infrastructure", "configuration", "review", "install"];
  for (let index = 0; order[index] !== step; index++) {
    await act(async () => next());
  }
  expect(heading()).toBe(step);
}

let backEnd: FakeBackEnd;

beforeEach(() => {
  checks = {};
  backEnd = installFakeBackEnd({
    first_time_installation: true,
    get_available_modules: catalog,
    get_installed_modules: [INSTALLED],
    check_updates: null,
    "event.emit": null,
  });
});

afterEach(() => {
  cleanup();
  backEnd.remove();
  vi.restoreAllMocks();
});

describe("start-up loading", () => {
  it("shows a spinner in place of the step until the module lists are in", async () => {
    const modules = deferred<unknown>();
    backEnd.answer("get_available_modules", () => modules.promise);
    renderWizard();
    expect(await screen.findByRole("status", { name: "Loading…" })).toBeTruthy();
    expect(screen.getByRole("navigation", { name: "Installation steps" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "Next" })).toBeTruthy();
    await act(async () => modules.resolve(catalog));
    await screen.findByText(/I accept the/);
    await acceptTermsAndGoTo("modules");
    expect(shown("data")).toEqual({
      modules: catalog,
      bundles_to_install: [SYSTEM, INSTALLED],
      installed_modules: [INSTALLED],
    });
    // Besides, the window is told whether the page takes dropped files.
    expect(backEnd.commands().filter((command) => command !== "event.emit")).toEqual([
      "first_time_installation",
      "get_available_modules",
      "get_installed_modules",
    ]);
  });

  it("reads the stored configuration after an earlier run, into every step it carries", async () => {
    const answers = sampleAnswers();
    answers.modules.bundles_to_install = [SYSTEM, OPTIONAL];
    const stored = buildConfigDocument(answers, { autoFilledWithMockData: false });
    backEnd.answer("first_time_installation", false);
    backEnd.answer("get_config", stored);
    renderWizard();
    await screen.findByText(/I accept the/);
    expect(backEnd.commands().at(-1)).toBe("get_config");
    await acceptTermsAndGoTo("configuration");
    expect(shown("data").domain.domain).toBe("platform.example.test");
    expect(shown("first-time")).toBe(false);
    fireEvent.click(stepButtons()[1]);
    // The stored selection replaces the default one.
    expect(shown("data").bundles_to_install).toEqual(stored.products.bundles_to_install);
  });

  it.each([
    ["the module list cannot be read", { get_available_modules: () => Promise.reject("catalog broken") }],
    ["the stored configuration cannot be read", { first_time_installation: false, get_config: { settings: 7 } }],
  ])("opens the wizard with its defaults when %s", async (_, answers) => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    for (const [command, answer] of Object.entries(answers)) backEnd.answer(command, answer);
    renderWizard();
    await screen.findByText(/I accept the/);
    expect(error).toHaveBeenCalledWith("Failed to load startup data:", expect.anything());
    await acceptTermsAndGoTo("modules");
    expect(shown("data")).toEqual({ modules: [], bundles_to_install: [], installed_modules: [] });
    expect(shown("first-time")).toBe(false);
  });
});

describe("navigation", () => {
  it("keeps Welcome until the terms are accepted, and clears the message when they are", async () => {
    renderWizard();
    await screen.findByText(/I accept the/);
    await act(async () => next());
    expect(heading()).toBe("Welcome to the Vantorel Installer");
    expect(screen.getByRole("alert").textContent).toBe("You need to accept Terms & Conditions");
    fireEvent.click(screen.getByRole("checkbox", { name: /I accept the/ }));
    expect(screen.queryByRole("alert")).toBeNull();
    await act(async () => next());
    expect(heading()).toBe("modules");
  });

  it("offers completed and earlier steps in the step bar, and going back keeps the answers", async () => {
    renderWizard();
    await screen.findByText(/I accept the/);
    await acceptTermsAndGoTo("infrastructure");
    expect(stepButtons().map((button) => !button.disabled)).toEqual([true, true, false, false, false, false]);
    await act(async () => next());
    fireEvent.click(stepButtons()[0]);
    expect((screen.getByRole("checkbox", { name: /I accept the/ }) as HTMLInputElement).checked).toBe(true);
    // Steps left forward stay reachable; Configuration never was.
    expect(stepButtons().map((button) => !button.disabled)).toEqual([false, true, true, false, false, false]);
    fireEvent.click(stepButtons()[2]);
    expect(heading()).toBe("infrastructure");
    fireEvent.click(screen.getByRole("button", { name: "Back" }));
    expect(heading()).toBe("modules");
  });

  it("consults a registered check instead of the validator, with Next busy while it runs", async () => {
    const answers: ReturnType<typeof deferred<boolean>>[] = [];
    const check = vi.fn(() => {
      const answer = deferred<boolean>();
      answers.push(answer);
      return answer.promise;
    });
    checks.modules = check;
    renderWizard();
    await screen.findByText(/I accept the/);
    await acceptTermsAndGoTo("modules");
    // Without its system module the selection fails the validator; the check
    // decides all the same.
    fireEvent.click(screen.getByRole("button", { name: "change" }));

    next();
    const button = screen.getByRole("button", { name: /Next/ }) as HTMLButtonElement;
    expect(button.disabled).toBe(true);
    expect(button.getAttribute("aria-busy")).toBe("true");
    fireEvent.click(button);
    next();
    expect(check).toHaveBeenCalledTimes(1);
    await act(async () => answers[0].resolve(false));
    expect(heading()).toBe("modules");
    expect(button.disabled).toBe(false);

    next();
    await act(async () => answers[1].resolve(true));
    expect(heading()).toBe("infrastructure");
    expect(check).toHaveBeenCalledTimes(2);
  });

  it("stays without a message when a system module is missing from the selection", async () => {
    renderWizard();
    await screen.findByText(/I accept the/);
    await acceptTermsAndGoTo("modules");
    await importFile(yamlFile("settings: {name: '', env: ''}\nproducts: {bundles_to_install: []}\n"));
    await screen.findByText("Config imported successfully");
    await act(async () => next());
    expect(heading()).toBe("modules");
    expect(shown("errors")).toEqual({});
  });

  it("ends at Install without a footer after Review's Install, and exports from Review", async () => {
    renderWizard();
    await screen.findByText(/I accept the/);
    await acceptTermsAndGoTo("modules");
    await importFile(
      yamlFile(
        "settings: {name: '', env: '', global: {hostname: platform.example.test}}\n" +
          configurationYaml +
          `products: {bundles_to_install: [${SYSTEM}, ${INSTALLED}]}\n`,
      ),
    );
    await screen.findByText("Config imported successfully");
    for (const step of ["infrastructure", "configuration", "review"]) {
      await act(async () => next());
      expect(heading()).toBe(step);
    }
    backEnd.answer("download_config", null);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Download Config" })));
    const exported = backEnd.calls.find((call) => call.command === "download_config");
    expect(exported?.args.config).toMatchObject({
      products: { bundles_to_install: [SYSTEM, INSTALLED] },
      autoFilledWithMockData: false,
    });
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Install" })));
    expect(heading()).toBe("install");
    expect(screen.queryByRole("button", { name: "Next" })).toBeNull();
    expect(screen.queryByRole("button", { name: "Back" })).toBeNull();
  });

  it("shows a port no document can carry at its field instead of exporting", async () => {
    renderWizard();
    await screen.findByText(/I accept the/);
    await acceptTermsAndGoTo("modules");
    await importFile(
      yamlFile(
        "settings: {name: '', env: '', global: {hostname: platform.example.test}, ssh: {user: u, private_key: {path: /k}}}\n" +
          configurationYaml +
          "infrastructure: {type: k8s_installation, kuberenetes_cluster: {control_plane_nodes: [{hostname: h, ssh_port: 0}]}}\n" +
          `products: {bundles_to_install: [${SYSTEM}]}\n`,
      ),
    );
    await screen.findByText("Config imported successfully");
    for (const step of ["infrastructure", "configuration", "review"]) {
      await act(async () => next());
      expect(heading()).toBe(step);
    }
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Download Config" })));
    expect(backEnd.commands()).not.toContain("download_config");
    expect(heading()).toBe("infrastructure");
    expect(shown("errors")).toEqual({ "ssh.ssh_port": "Validation.SshPortInvalid" });
  });
});

describe("importing a configuration", () => {
  const imported =
    "settings:\n  name: ''\n  env: ''\n  global: {hostname: imported.example.test}\n" +
    "  ssh: {user: admin, public_key: {path: ''}, private_key: {path: /keys/id}}\n" +
    `products:\n  bundles_to_install: [${SYSTEM}, ${OPTIONAL}]\n`;

  it("replaces the answers, re-creates the step and keeps the completed steps", async () => {
    renderWizard();
    await screen.findByText(/I accept the/);
    await acceptTermsAndGoTo("configuration");
    fireEvent.click(stepButtons()[1]);
    fireEvent.click(screen.getByRole("button", { name: "clicked 0" }));
    await importFile(yamlFile(imported));
    expect(await screen.findByText("Config imported successfully")).toBeTruthy();
    expect(shown("data").bundles_to_install).toEqual([SYSTEM, OPTIONAL]);
    expect(shown("data").modules).toEqual(catalog);
    expect(screen.getByRole("button", { name: "clicked 0" })).toBeTruthy();
    expect(stepButtons()[2].disabled).toBe(false);
    fireEvent.click(stepButtons()[2]);
    expect(shown("data")).toMatchObject({
      ssh_user: "admin",
      ssh_private_key_path: "/keys/id",
      control_plane_nodes: [],
    });
  });

  it.each([
    ["an empty file", yamlFile(""), "expected a document, but the input is empty"],
    ["two documents", yamlFile("a: 1\n---\nb: 2\n"), "expected a single document in the stream, but found more"],
    ["no settings", yamlFile("products: {}\n"), "missing field `settings`"],
    [
      "a certificate method the back end does not take",
      yamlFile("settings: {name: '', env: ''}\ncert_manager: {type: dns01, provider: azure, credentials: {}}\n"),
      "cert_manager.provider: unknown variant `azure`, expected one of `cloudflare`, `route53`, `digitalocean`, `hetzner`, `rfc2136`",
    ],
    [
      "a file over the size bound",
      yamlFile("#".repeat(1024 * 1024 + 1)),
      "The file is too large for a configuration (more than 1 MiB)",
    ],
    [
      "a key written twice",
      yamlFile("settings: {}\nsettings: {}\n"),
      'The key "settings" appears more than once in one mapping (line 2, column 1)',
    ],
    [
      "lists nested past the reader's bound",
      yamlFile("[".repeat(1000)),
      "Lists and mappings are nested more than 128 levels deep",
    ],
  ])("refuses %s with an error notice and changes nothing", async (_, file, message) => {
    renderWizard();
    await screen.findByText(/I accept the/);
    await acceptTermsAndGoTo("modules");
    const before = shown("data");
    await importFile(file);
    expect((await screen.findByRole("alert")).textContent).toContain(message);
    expect(shown("data")).toEqual(before);
  });

  it("refuses a file that will not read with the fixed text where the failure says nothing", async () => {
    renderWizard();
    await screen.findByText(/I accept the/);
    await acceptTermsAndGoTo("modules");
    const silent = Object.assign(new File([], "silent.yaml"), { text: () => Promise.reject(new Error("")) });
    await importFile(silent);
    await waitFor(() => expect(notices("alert")).toEqual([["silent.yaml", "Failed to import config"]]));
  });

  it("takes YAML files dropped on the Apps step only, and refuses other files", async () => {
    renderWizard();
    await screen.findByText(/I accept the/);
    await drop([yamlFile(imported, "CONFIG.YML")]);
    expect(screen.queryByText("Config imported successfully")).toBeNull();

    await acceptTermsAndGoTo("modules");
    const target = screen.getByRole("main");
    fireEvent.dragEnter(target, { dataTransfer: { types: ["Files"] } });
    expect(screen.getByText("Drop YAML config to import")).toBeTruthy();
    await drop([new File(["x"], "notes.txt"), new File(["y"], "photo.png")]);
    expect(notices("alert")).toEqual([["Only YAML files (.yaml, .yml) are accepted", "notes.txt and photo.png"]]);
    expect(screen.queryByText("Drop YAML config to import")).toBeNull();
    expect(shown("data").bundles_to_install).toEqual([SYSTEM, INSTALLED]);

    await drop([yamlFile(imported, "CONFIG.YML"), yamlFile("not: [valid", "second.yaml")]);
    expect(await screen.findByText("Config imported successfully")).toBeTruthy();
    expect(shown("data").bundles_to_install).toEqual([SYSTEM, OPTIONAL]);
  });

  it("tells the window that the page takes dropped files on the Apps step only", async () => {
    const told = () => backEnd.calls.filter((call) => call.command === "event.emit").at(-1)?.args.payload;
    renderWizard();
    await screen.findByText(/I accept the/);
    expect(told()).toEqual({ enabled: false });
    await acceptTermsAndGoTo("modules");
    expect(told()).toEqual({ enabled: true });
    await act(async () => next());
    expect(told()).toEqual({ enabled: false });
  });
});

// Attempts at an import, one after the other, and the notices they leave,
// in the order they show: by role, each notice's paragraphs (an import's
// file as its heading and its message; a refusal's reason and the files it
// refused).
describe("an import's notices", () => {
  const good = (name: string) => yamlFile("settings: {name: '', env: ''}\n", name);
  const broken = (name: string) => yamlFile('a: "\\uD800"\n', name);
  const surrogate =
    "A text holds the lone surrogate \\uD800, which is not a character and cannot be stored in a configuration " +
    "(line 1, column 5)";
  const fromWindow =
    (entries: object[], more = {}) =>
    () =>
      act(async () => {
        backEnd.emit("window-file-drop", { files: entries, ...more });
      });
  const bytesOf = (text: string) => btoa(text);
  // An attempt, and what a notice says once it is over.
  type Attempt = [() => Promise<unknown>, string];
  const said = () => [...notices("alert"), ...notices("status")].flat();

  it.each<[string, Attempt[], string[][], string[][]]>([
    [
      "a drop of a text file and a configuration: the refusal stays beside the success",
      [[() => drop([new File(["x"], "eins.txt"), good("zwei.yaml")]), "zwei.yaml"]],
      [["Only YAML files (.yaml, .yml) are accepted", "eins.txt"]],
      [["zwei.yaml", "Config imported successfully"]],
    ],
    [
      "a drop of a text file and a broken configuration: both refusals stand",
      [[() => drop([new File(["x"], "a.txt"), broken("b.yaml")]), "b.yaml"]],
      [
        ["Only YAML files (.yaml, .yml) are accepted", "a.txt"],
        ["b.yaml", surrogate],
      ],
      [],
    ],
    [
      "a refused pick, then a good one: the success closes the refusal",
      [
        [() => importFile(broken("broken.yaml")), "broken.yaml"],
        [() => importFile(good("good.yaml")), "good.yaml"],
      ],
      [],
      [["good.yaml", "Config imported successfully"]],
    ],
    [
      "a drop refused, then a good pick: the success closes the refusal",
      [
        [() => drop([new File(["x"], "notes.txt")]), "notes.txt"],
        [() => importFile(good("good.yaml")), "good.yaml"],
      ],
      [],
      [["good.yaml", "Config imported successfully"]],
    ],
    [
      "a refused pick, then a refused drop: the newest refusal only",
      [
        [() => importFile(broken("broken.yaml")), "broken.yaml"],
        [() => drop([new File(["x"], "notes.txt")]), "notes.txt"],
      ],
      [["Only YAML files (.yaml, .yml) are accepted", "notes.txt"]],
      [],
    ],
    [
      "a file the window could not find, and another refused: why, in the page's words, for each",
      [
        [
          fromWindow([{ name: "kaputt.yaml", error: "not_found" }], { refused: ["notes.txt"], refused_count: 1 }),
          "kaputt.yaml",
        ],
      ],
      [
        ["Only YAML files (.yaml, .yml) are accepted", "notes.txt"],
        ["kaputt.yaml", "The file was not found"],
      ],
      [],
    ],
    [
      "a drop from the window of four text files and a configuration: all refused by name, the configuration taken",
      [
        [
          fromWindow([{ name: "zwei.yaml", bytes: bytesOf("settings: {name: '', env: ''}\n") }], {
            refused: ["a.txt", "b.txt", "c.txt", "d.txt"],
            refused_count: 4,
          }),
          "zwei.yaml",
        ],
      ],
      [["Only YAML files (.yaml, .yml) are accepted", "a.txt, b.txt, c.txt, and d.txt"]],
      [["zwei.yaml", "Config imported successfully"]],
    ],
    [
      "a drop from the window of 300 files and a configuration: the reason, four names and how many more",
      [
        [
          fromWindow([{ name: "LOUD.YML", bytes: bytesOf("settings: {name: '', env: ''}\n") }], {
            refused: ["datei-001.txt", "datei-002.txt", "datei-003.txt", "datei-004.txt", "datei-005.txt"],
            refused_count: 300,
          }),
          "LOUD.YML",
        ],
      ],
      [
        [
          "Only YAML files (.yaml, .yml) are accepted",
          "datei-001.txt, datei-002.txt, datei-003.txt, datei-004.txt, and 296 more",
        ],
      ],
      [["LOUD.YML", "Config imported successfully"]],
    ],
    [
      "a drop of more items than the window looks at: refused whole, in words",
      [[fromWindow([], { too_many_items: 20000 }), "Drop the YAML file on its own."]],
      [["Too many items were dropped at once (more than 20,000). Drop the YAML file on its own."]],
      [],
    ],
    [
      "a file the window may not read",
      [[fromWindow([{ name: "locked.yaml", error: "no_permission" }]), "locked.yaml"]],
      [["locked.yaml", "You do not have permission to read the file"]],
      [],
    ],
    [
      "a file past the bound the window reads",
      [[fromWindow([{ name: "large.yaml", error: "too_large" }]), "large.yaml"]],
      [["large.yaml", "The file is too large for a configuration (more than 1 MiB)"]],
      [],
    ],
    [
      "a file that was no longer a regular one",
      [[fromWindow([{ name: "swapped.yaml", error: "not_regular" }]), "swapped.yaml"]],
      [["swapped.yaml", "It is not a regular file"]],
      [],
    ],
    [
      "a file the window could not read for a reason it has no code of its own for",
      [[fromWindow([{ name: "other.yaml", error: "EIO" }]), "other.yaml"]],
      [["other.yaml", "The file could not be read"]],
      [],
    ],
  ])("%s", async (_, attempts, alerts, statuses) => {
    renderWizard();
    await screen.findByText(/I accept the/);
    await acceptTermsAndGoTo("modules");
    await waitFor(() => expect(backEnd.listeners()).toBeGreaterThanOrEqual(2));
    for (const [attempt, file] of attempts) {
      await attempt();
      await waitFor(() => expect(said().some((text) => text?.includes(file))).toBe(true));
    }
    expect(notices("alert")).toEqual(alerts);
    expect(notices("status")).toEqual(statuses);
  });
});

describe("a step's notices", () => {
  // A notice of no step, as the update notice is.
  function RaisesOutside() {
    const { show } = useNotifications();
    useEffect(() => {
      show({ kind: "error", message: { text: "of no step" } });
    }, [show]);
    return null;
  }

  const alerts = () =>
    screen.queryAllByRole("alert").map((alert) => alert.querySelector(".notification__message")?.textContent);

  it("go when the operator leaves the step that raised them; the others stay", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    backEnd.answer("opener.open_url", () => Promise.reject("Failed to open: Operation not supported"));
    render(
      <LocaleProvider chooseLocale={english}>
        <NotificationProvider>
          <NotificationViewport />
          <RaisesOutside />
          <Wizard definitions={probeDefinitions} />
        </NotificationProvider>
      </LocaleProvider>,
    );
    const terms = await screen.findByRole("link", { name: "Terms & Conditions" });
    await act(async () => fireEvent.click(terms));
    const openFailed = "The address could not be opened on this computer. Copy it into a web browser:";
    expect(alerts()).toEqual(["of no step", openFailed]);

    await acceptTermsAndGoTo("modules");
    expect(alerts()).toEqual(["of no step"]);
    await importFile(yamlFile("a: [1\n"));
    await screen.findByText(/^Flow sequence in block collection/);
    await drop([new File(["x"], "notes.txt")]);
    // The drop's refusal takes the place of the import's before it.
    await waitFor(() => expect(alerts()).toEqual(["of no step", "Only YAML files (.yaml, .yml) are accepted"]));

    fireEvent.click(screen.getByRole("button", { name: "Back" }));
    expect(heading()).toBe("Welcome to the Vantorel Installer");
    expect(alerts()).toEqual(["of no step"]);
  });
});

describe("a notice shown while the operator switches language", () => {
  it("reads in the new language, its framing and its buttons alike", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    backEnd.answer("opener.open_url", () => Promise.reject("Failed to open: Operation not supported"));
    render(
      <LocaleProvider chooseLocale={async () => "de" as const}>
        <NotificationProvider>
          <NotificationViewport />
          <Wizard definitions={probeDefinitions} />
        </NotificationProvider>
      </LocaleProvider>,
    );
    const terms = await screen.findByRole("link", { name: "Allgemeinen Geschäftsbedingungen" });
    await act(async () => fireEvent.click(terms));
    const notice = () => screen.getByRole("alert");
    expect(notice().querySelector("p")?.textContent).toBe(
      "Die Adresse konnte auf diesem Computer nicht geöffnet werden. Kopieren Sie sie in einen Webbrowser:",
    );
    await act(async () =>
      fireEvent.change(screen.getByRole("combobox", { name: "Sprache" }), { target: { value: "en" } }),
    );
    await waitFor(() =>
      expect(notice().querySelector("p")?.textContent).toBe(
        "The address could not be opened on this computer. Copy it into a web browser:",
      ),
    );
    expect(within(notice()).getByRole("button", { name: "Copy" })).toBeTruthy();
  });

  it("says why the window could not read a file in the language chosen since the start", async () => {
    backEnd.answer("get_system_locales", ["de-DE"]);
    render(
      <LocaleProvider chooseLocale={async () => "de" as const}>
        <NotificationProvider>
          <NotificationViewport />
          <Wizard definitions={probeDefinitions} />
        </NotificationProvider>
      </LocaleProvider>,
    );
    await screen.findByText(/Ich akzeptiere die/);
    await act(async () =>
      fireEvent.change(screen.getByRole("combobox", { name: "Sprache" }), { target: { value: "en" } }),
    );
    await acceptTermsAndGoTo("modules");
    await waitFor(() => expect(backEnd.listeners()).toBeGreaterThanOrEqual(2));
    await act(async () => backEnd.emit("window-file-drop", { files: [{ name: "kaputt.yaml", error: "not_found" }] }));
    await waitFor(() =>
      expect(screen.getByRole("alert").querySelector(".notification__message")?.textContent).toBe(
        "The file was not found",
      ),
    );
  });
});

describe("showing an error text", () => {
  // A back end's words keep their own direction in a right-to-left page; the
  // page's own are in its direction.
  it.each([
    ["Validation.TermsNotAccepted", "You need to accept Terms & Conditions", false],
    ["Key file not found: ~/.ssh/id.pem", "Key file not found: ~/.ssh/id.pem", true],
    ["Invalid socket address: 'node1.example.test:22'", "Invalid socket address: 'node1.example.test:22'", true],
    ["<b>{{value}}</b>", "<b>{{value}}</b>", true],
  ])("%j shows as %j (isolated: %s)", async (text, expected, isolated) => {
    render(
      <LocaleProvider chooseLocale={english}>
        <ErrorText text={text} />
      </LocaleProvider>,
    );
    const shown = await screen.findByRole("alert");
    expect(shown.textContent).toBe(expected);
    expect(shown.querySelector("bdi")?.textContent ?? null).toBe(isolated ? expected : null);
  });

  it("shows nothing for an absent or empty text", async () => {
    const { container } = render(
      <LocaleProvider chooseLocale={english}>
        <span>ready</span>
        <ErrorText text="" />
        <ErrorText text={undefined} />
      </LocaleProvider>,
    );
    await screen.findByText("ready");
    expect(container.querySelectorAll("p")).toHaveLength(0);
  });
});
