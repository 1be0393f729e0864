import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { StrictMode } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { buildConfigDocument } from "../../../document/buildConfigDocument";
import { NotificationProvider, NotificationViewport } from "../../../kit/notifications";
import { LocaleProvider } from "../../../locale/LocaleProvider";
import type { StepId } from "../../../steps";
import { deferred, installFakeBackEnd, type FakeBackEnd } from "../../../testing/fakeBackEnd";
import { MODULE_A, sampleAnswers } from "../../../testing/sampleAnswers";
import type { StepData } from "../../stepData";
import type { StepDefinition, StepDefinitions } from "../../stepDefinition";
import { STEP_DEFINITIONS } from "../index";
import { useWizard } from "../../WizardContext";
import { Wizard } from "../../Wizard";

// The answers the stand-in steps load into the wizard.
let answers: StepData;

// Every step but Install stands in: it names itself and loads `answers`;
// nothing stops Next.
function StandInStep() {
  const wizard = useWizard();
  return (
    <div>
      <h1>{wizard.currentStepId}</h1>
      <button type="button" onClick={() => wizard.replaceStepData(answers)}>
        load answers
      </button>
    </div>
  );
}

const definitions = Object.fromEntries(
  Object.entries(STEP_DEFINITIONS).map(([id, definition]) => [
    id,
    id === "install"
      ? definition
      : { id, defaults: (definition as StepDefinition<StepId>).defaults, Component: StandInStep },
  ]),
) as unknown as StepDefinitions;

function freshAnswers(change: (data: StepData) => void = () => {}): StepData {
  const data = sampleAnswers();
  data.modules.modules = [
    {
      id: MODULE_A,
      namespace: "a",
      name: "Monitoring",
      description: "",
      version: "1.0.0",
      system: true,
      resources: { cpu: 1, memory_mb: 1, storage_mb: 1 },
    },
  ];
  data.modules.installed_modules = [MODULE_A];
  data.configuration.domain.domain = "  platform.example.test ";
  change(data);
  return data;
}

const click = (name: string) => act(async () => fireEvent.click(screen.getByRole("button", { name })));
const stepBar = () => within(screen.getByRole("navigation", { name: "Installation steps" }));
const heading = () => screen.getByRole("heading", { level: 1 }).textContent;
const meta = () => document.querySelector(".install__meta")?.textContent;
const progressBar = () => screen.getByRole("progressbar", { name: "Installation progress" });

let backEnd: FakeBackEnd;
// The pending install call; each call gets a fresh one.
let installAnswer: ReturnType<typeof deferred<null>>;
// Listeners of the run's progress in place when each install call arrived.
let listenersAtInstall: number[];
// The wizard's own listeners (the window's file drops), there before any run.
let wizardListeners: number;
const progressListeners = () => backEnd.listeners() - wizardListeners;

const installCalls = () => backEnd.calls.filter((call) => call.command === "install");
const telemetry = () =>
  backEnd.calls.filter((call) => call.command === "send_telemetry").map((call) => call.args.event);

function emit(id: string, status: string, extra: Record<string, unknown> = {}) {
  act(() => backEnd.emit("install-progress", { id, name: `Phase ${id}`, status, ...extra }));
}

async function settle(promise: Promise<unknown>) {
  await act(async () => {
    await promise.catch(() => {});
  });
}

beforeEach(() => {
  answers = freshAnswers();
  listenersAtInstall = [];
  backEnd = installFakeBackEnd({
    first_time_installation: true,
    check_updates: null,
    send_telemetry: null,
    install: () => {
      listenersAtInstall.push(progressListeners());
      installAnswer = deferred<null>();
      return installAnswer.promise;
    },
  });
});

afterEach(() => {
  cleanup();
  backEnd.remove();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

// From Welcome to Install through Review's "Install", with `answers` loaded.
async function openInstall({ strict = false } = {}) {
  const wizard = (
    <LocaleProvider chooseLocale={async () => "en"}>
      <NotificationProvider>
        <NotificationViewport />
        <Wizard definitions={definitions} />
      </NotificationProvider>
    </LocaleProvider>
  );
  render(strict ? <StrictMode>{wizard}</StrictMode> : wizard);
  await screen.findByRole("heading", { level: 1, name: "welcome" });
  wizardListeners = backEnd.listeners();
  await click("load answers");
  for (let step = 0; step < 4; step++) await click("Next");
  expect(heading()).toBe("review");
  await click("Install");
}

describe("a run", () => {
  it("listens before installing once with the document, follows the events and ends on success", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "Date"] });
    await openInstall({ strict: true });
    expect(heading()).toBe("Installing platform");
    expect(meta()).toBe("Preparing installation…");
    expect(installCalls()).toHaveLength(1);
    expect(listenersAtInstall).toEqual([1]);
    expect(installCalls()[0].args).toEqual({ config: buildConfigDocument(answers, { autoFilledWithMockData: false }) });

    emit("prepare", "pending", { weight: 60 });
    emit(MODULE_A, "pending", { weight: 40 });
    emit("prepare", "started");
    expect(meta()).toBe("Step 1 of 2 · 0s elapsed · ~1m 40s remaining");
    expect(progressBar().getAttribute("aria-valuenow")).toBe("0");
    act(() => vi.advanceTimersByTime(25_000));
    expect(meta()).toBe("Step 1 of 2 · 25s elapsed · ~1m 15s remaining");
    expect(document.querySelector('[data-phase="prepare"] .phase__end')?.textContent).toBe("0:25");

    emit("prepare", "completed");
    emit(MODULE_A, "started");
    expect(heading()).toBe("Updating Monitoring");
    expect(meta()).toBe("Step 2 of 2 · 25s elapsed · ~40s remaining");
    expect(progressBar().getAttribute("aria-valuenow")).toBe("60");
    expect(screen.getAllByRole("img").map((mark) => mark.getAttribute("aria-label"))).toEqual(["Done", "In progress"]);

    emit(MODULE_A, "completed");
    await act(async () => installAnswer.resolve(null));
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Installation complete");
    const links = screen.getAllByRole("link", { name: "platform.example.test" });
    expect(links.map((link) => [link.getAttribute("href"), link.getAttribute("target")])).toEqual([
      ["https://platform.example.test", "_blank"],
      ["https://platform.example.test", "_blank"],
    ]);
    expect(screen.getByText("ada@example.test")).toBeTruthy();
    expect(telemetry()).toEqual(["complete"]);
    expect(
      stepBar()
        .getByRole("button", { name: /Install/ })
        .closest("li")?.className,
    ).toContain("step-bar__entry--done");
    expect(installCalls()).toHaveLength(1);
  });

  it("shows a failure with its message, shortened detail and guide, then retries to success", async () => {
    await openInstall();
    emit("a", "pending", { weight: 30 });
    emit("b", "pending", { weight: 70 });
    emit("a", "completed");
    emit("b", "failed", { error: "Helm release failed", detail: "  Helm release failed\n\n  exit status 1" });

    const alert = screen.getByRole("alert");
    expect(within(alert).getByText("Helm release failed")).toBeTruthy();
    expect(alert.querySelector(".phase-error__detail")?.textContent).toBe("exit status 1");
    const guide = within(alert).getByRole("link", { name: "troubleshooting guide" });
    expect(guide.getAttribute("target")).toBe("_blank");
    expect(alert.textContent).toContain("See the troubleshooting guide for how to collect logs.");
    // The bar keeps its real figure, drawn as failed; no remaining time.
    expect(progressBar().getAttribute("aria-valuenow")).toBe("30");
    expect(progressBar().className).toContain("progress-bar--failed");
    expect(meta()).toMatch(/^Step 2 of 2 · \d+s elapsed$/);
    expect(telemetry()).toEqual(["failed"]);

    const firstCall = installAnswer;
    await settle((firstCall.reject("Failed to install: helm"), firstCall.promise));
    expect(within(screen.getByRole("alert")).getByText("Helm release failed")).toBeTruthy();

    await click("Retry");
    expect(screen.queryByRole("alert")).toBeNull();
    expect(installCalls()).toHaveLength(2);
    expect(screen.getByRole("button", { name: "Retry" }).getAttribute("aria-busy")).toBe("true");
    // A second click while the Retry runs starts nothing.
    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    expect(installCalls()).toHaveLength(2);

    emit("b", "started");
    emit("b", "failed", {});
    expect(within(screen.getByRole("alert")).getByText("Installation failed")).toBeTruthy();
    expect(telemetry()).toEqual(["failed", "failed"]);
    await settle((installAnswer.reject("Failed to install: again"), installAnswer.promise));
    expect(screen.getByRole("button", { name: "Retry" }).getAttribute("aria-busy")).toBeNull();

    await click("Retry");
    emit("b", "started");
    emit("b", "completed");
    await act(async () => installAnswer.resolve(null));
    expect(heading()).toBe("Installation complete");
    expect(telemetry()).toEqual(["failed", "failed", "complete"]);
  });

  it("shows a rejection that came without a failure event, with Retry, above the list or on its phase", async () => {
    await openInstall();
    await settle((installAnswer.reject("Failed to parse config: bad port"), installAnswer.promise));
    expect(within(screen.getByRole("alert")).getByText("Failed to parse config: bad port")).toBeTruthy();
    expect(telemetry()).toEqual(["failed"]);

    await click("Retry");
    emit("a", "completed");
    emit("b", "started");
    emit("c", "pending");
    await settle((installAnswer.reject("Failed to install: state not saved"), installAnswer.promise));
    const phase = document.querySelector('[data-phase="b"]') as HTMLElement;
    expect(phase.dataset.status).toBe("error");
    expect(within(phase).getByText("Failed to install: state not saved")).toBeTruthy();
    expect(within(phase).getByRole("button", { name: "Retry" })).toBeTruthy();
    expect(telemetry()).toEqual(["failed", "failed"]);
  });

  it("leaves the view to the failure event when one came with the rejection", async () => {
    await openInstall();
    emit("a", "failed", { error: "Playbook failed" });
    await settle((installAnswer.reject("Failed to install: Playbook failed"), installAnswer.promise));
    expect(screen.getAllByRole("alert")).toHaveLength(1);
    expect(within(screen.getByRole("alert")).getByText("Playbook failed")).toBeTruthy();
  });
});

describe("telemetry and leaving", () => {
  it("sends nothing when the operator did not allow it", async () => {
    answers = freshAnswers((data) => (data.welcome.telemetryEnabled = false));
    await openInstall();
    emit("a", "failed", { error: "boom" });
    await click("Retry");
    await act(async () => installAnswer.resolve(null));
    expect(heading()).toBe("Installation complete");
    await act(async () => fireEvent.click(stepBar().getByRole("button", { name: /Review/ })));
    expect(telemetry()).toEqual([]);
  });

  it("reports leaving during a run once, and the closing page too, but not a completed run", async () => {
    await openInstall({ strict: true });
    expect(telemetry()).toEqual([]);
    expect(progressListeners()).toBe(1);
    await act(async () => {
      await new Promise((resolve) => setTimeout(resolve, 5));
    });
    act(() => window.dispatchEvent(new Event("pagehide")));
    await act(async () => fireEvent.click(stepBar().getByRole("button", { name: /Review/ })));
    expect(telemetry()).toEqual(["canceled"]);
    expect(progressListeners()).toBe(0);

    // A late answer of the left run changes nothing.
    await act(async () => installAnswer.resolve(null));
    expect(heading()).toBe("review");

    await click("Install");
    await act(async () => installAnswer.resolve(null));
    expect(heading()).toBe("Installation complete");
    await act(async () => fireEvent.click(stepBar().getByRole("button", { name: /Review/ })));
    expect(telemetry()).toEqual(["canceled", "complete"]);
  });

  it("shows a completed installation again only for the same answers", async () => {
    await openInstall();
    await act(async () => installAnswer.resolve(null));
    expect(heading()).toBe("Installation complete");
    await act(async () => fireEvent.click(stepBar().getByRole("button", { name: /Review/ })));
    await act(async () => fireEvent.click(stepBar().getByRole("button", { name: /Install/ })));
    expect(heading()).toBe("Installation complete");
    expect(installCalls()).toHaveLength(1);
    expect(telemetry()).toEqual(["complete"]);

    // Changed answers were never installed: coming back installs them.
    answers = freshAnswers((data) => (data.configuration.admin.email = "  "));
    await act(async () => fireEvent.click(stepBar().getByRole("button", { name: /Review/ })));
    await click("load answers");
    await act(async () => fireEvent.click(stepBar().getByRole("button", { name: /Install/ })));
    expect(heading()).toBe("Installing platform");
    expect(installCalls()).toHaveLength(2);
    await act(async () => installAnswer.resolve(null));
    expect(screen.getByText("the admin email you provided")).toBeTruthy();
  });

  it("leaves the link lines out when no domain was given", async () => {
    answers = freshAnswers((data) => (data.configuration.domain.domain = " "));
    await openInstall();
    await act(async () => installAnswer.resolve(null));
    expect(heading()).toBe("Installation complete");
    expect(screen.queryByRole("link")).toBeNull();
    expect(screen.queryByText(/running at/)).toBeNull();
    expect(screen.queryByText(/sign in here/)).toBeNull();
  });
});
