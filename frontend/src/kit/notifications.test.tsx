import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { I18nextProvider } from "react-i18next";
import { useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { createI18n, loadLocaleTexts } from "../i18n";
import { errorMessage } from "./errorMessage";
import {
  NotificationPlace,
  NotificationProvider,
  NotificationScope,
  NotificationViewport,
  noticesWith,
  useNotifications,
  type NotificationOptions,
  type ShownNotification,
} from "./notifications";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("errorMessage", () => {
  it.each([
    [new Error("boom"), "boom"],
    [new Error(""), null],
    ["Failed to read SSH private key", "Failed to read SSH private key"],
    ["", null],
    [{ message: "from an object" }, "from an object"],
    [{ message: 42 }, null],
    [{ hostname: [{ code: "domain_tld" }] }, null],
    [null, null],
    [undefined, null],
  ])("%j gives %j", (error, expected) => {
    expect(errorMessage(error)).toBe(expected);
  });
});

function Shows({ options }: { options: NotificationOptions[] }) {
  const { show } = useNotifications();
  return (
    <button type="button" onClick={() => options.forEach((option) => show(option))}>
      show
    </button>
  );
}

function renderNotifications(i18n: Awaited<ReturnType<typeof createI18n>>, options: NotificationOptions[]) {
  render(
    <I18nextProvider i18n={i18n}>
      <NotificationProvider>
        <NotificationViewport />
        <Shows options={options} />
      </NotificationProvider>
    </I18nextProvider>,
  );
  fireEvent.click(screen.getByRole("button", { name: "show" }));
}

describe("notifications", () => {
  it("close by themselves after 2.5 seconds unless persistent, and by their close button", async () => {
    const i18n = await createI18n("en");
    vi.useFakeTimers();
    renderNotifications(i18n, [
      { kind: "success", message: { text: "<b>passing</b>" } },
      { kind: "info", message: { text: "staying" }, persistent: true, closable: true },
    ]);
    // Outside text shows as text.
    expect(screen.getByText("<b>passing</b>")).toBeTruthy();
    act(() => vi.advanceTimersByTime(2400));
    expect(screen.queryByText("<b>passing</b>")).toBeTruthy();
    act(() => vi.advanceTimersByTime(200));
    expect(screen.queryByText("<b>passing</b>")).toBeNull();
    act(() => vi.advanceTimersByTime(60_000));
    expect(screen.getByText("staying")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    expect(screen.queryByText("staying")).toBeNull();
  });

  it("keep an error until the operator closes it, with a close button named in the page's language", async () => {
    const i18n = await createI18n("de");
    vi.useFakeTimers();
    // Neither marked persistent nor closable by the code that raised them.
    renderNotifications(i18n, [
      { kind: "error", message: { text: "first refusal" } },
      { kind: "error", message: { text: "second refusal" }, persistent: false, closable: false },
      { kind: "info", message: { text: "passing" } },
    ]);
    act(() => vi.advanceTimersByTime(10 * 60_000));
    expect(screen.queryByText("passing")).toBeNull();
    // Raised again while shown, an error is not shown twice.
    fireEvent.click(screen.getByRole("button", { name: "show" }));
    expect(screen.getByText("passing")).toBeTruthy();
    expect(screen.getAllByRole("alert").map((alert) => alert.querySelector("p")?.textContent)).toEqual([
      "first refusal",
      "second refusal",
    ]);
    const closeButtons = screen.getAllByRole("button", { name: "Schließen" });
    expect(closeButtons).toHaveLength(2);
    fireEvent.click(closeButtons[0]);
    expect(screen.queryByText("first refusal")).toBeNull();
    expect(screen.getByText("second refusal")).toBeTruthy();
  });

  it("offer their text to copy in a field named by the message, and copy it", async () => {
    const i18n = await createI18n("de");
    const writeText = vi.fn(() => Promise.resolve());
    vi.stubGlobal("navigator", { ...navigator, clipboard: { writeText } });
    try {
      renderNotifications(i18n, [
        { kind: "error", message: { text: "Nicht geöffnet:" }, copyText: "https://example.test/a b" },
      ]);
      const field = screen.getByRole("textbox", { name: "Nicht geöffnet:" }) as HTMLInputElement;
      expect(field.readOnly).toBe(true);
      expect(field.value).toBe("https://example.test/a b");
      await act(async () => fireEvent.click(screen.getByRole("button", { name: "Kopieren" })));
      expect(writeText).toHaveBeenCalledWith("https://example.test/a b");
      expect(screen.getByRole("button", { name: "Kopiert" })).toBeTruthy();
      // Where the page may not write the clipboard, the text is left selected.
      writeText.mockImplementation(() => Promise.reject(new Error("not allowed")));
      field.setSelectionRange(0, 0);
      await act(async () => fireEvent.click(screen.getByRole("button", { name: "Kopiert" })));
      expect([field.selectionStart, field.selectionEnd]).toEqual([0, field.value.length]);
    } finally {
      vi.unstubAllGlobals();
    }
  });
});

// A page of two parts, each raising its notices, and a control outside the
// notices; the notices that fade have their own place when asked.
function Raises({ options, label }: { options: NotificationOptions[]; label: string }) {
  const { show } = useNotifications();
  return (
    <button type="button" onClick={() => options.forEach((option) => show(option))}>
      {label}
    </button>
  );
}

function CloseScope({ scope }: { scope: string }) {
  const { closeScope } = useNotifications();
  return (
    <button type="button" onClick={() => closeScope(scope)}>
      leave {scope}
    </button>
  );
}

async function renderPage(parts: Record<string, NotificationOptions[]>, { withPlace = false } = {}) {
  const i18n = await createI18n("en");
  render(
    <I18nextProvider i18n={i18n}>
      <NotificationProvider>
        <NotificationViewport />
        {Object.entries(parts).map(([name, options]) =>
          name === "" ? (
            <Raises key={name} options={options} label="raise outside" />
          ) : (
            <NotificationScope key={name} name={name}>
              <Raises options={options} label={`raise in ${name}`} />
              <CloseScope scope={name} />
            </NotificationScope>
          ),
        )}
        {withPlace && <NotificationPlace className="place" />}
      </NotificationProvider>
    </I18nextProvider>,
  );
}

const messages = (role: "alert" | "status") =>
  screen.queryAllByRole(role).map((notice) => notice.querySelector("p")?.textContent);

describe("notices of a part of the page", () => {
  it("go when that part is left; the others' and those of no part stay", async () => {
    await renderPage({
      welcome: [
        { kind: "error", message: { text: "welcome's error" } },
        { kind: "info", message: { text: "welcome's info" }, persistent: true },
      ],
      apps: [
        { kind: "error", message: { text: "apps' error" } },
        { kind: "error", message: { text: "given to welcome" }, scope: "welcome" },
      ],
      "": [{ kind: "error", message: { text: "no part's error" } }],
    });
    for (const label of ["raise in welcome", "raise in apps", "raise outside"]) {
      fireEvent.click(screen.getByRole("button", { name: label }));
    }
    fireEvent.click(screen.getByRole("button", { name: "leave welcome" }));
    expect(messages("alert")).toEqual(["apps' error", "no part's error"]);
    expect(messages("status")).toEqual([]);
    fireEvent.click(screen.getByRole("button", { name: "leave apps" }));
    expect(messages("alert")).toEqual(["no part's error"]);
  });
});

describe("the notices by keyboard", () => {
  const three: NotificationOptions[] = [
    { kind: "error", message: { text: "first" } },
    { kind: "error", message: { text: "second" } },
    { kind: "info", message: { text: "third" }, persistent: true, closable: true },
  ];

  async function raiseFromTheControl() {
    await renderPage({ "": three });
    const control = screen.getByRole("button", { name: "raise outside" });
    control.focus();
    fireEvent.click(control);
    return control;
  }

  const closeButtonOf = (message: string) =>
    screen.getByText(message).closest(".notification")!.querySelector<HTMLElement>(".notification__close")!;

  it("Escape closes the notice that has the focus, or the newest when the focus is in the strip elsewhere", async () => {
    await raiseFromTheControl();
    closeButtonOf("second").focus();
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    expect([...messages("alert"), ...messages("status")]).toEqual(["first", "third"]);
    fireEvent.keyDown(document.querySelector("[data-notifications]")!, { key: "Escape" });
    expect([...messages("alert"), ...messages("status")]).toEqual(["first"]);
  });

  it("Escape on the control that raised them closes the newest, unless a dialog or an open list takes it", async () => {
    const control = await raiseFromTheControl();
    fireEvent.keyDown(control, { key: "Escape" });
    expect([...messages("alert"), ...messages("status")]).toEqual(["first", "second"]);
    expect(document.activeElement).toBe(control);
    // A control that answers Escape itself keeps it.
    control.addEventListener("keydown", (event) => event.preventDefault(), { once: true });
    fireEvent.keyDown(control, { key: "Escape" });
    expect(messages("alert")).toEqual(["first", "second"]);
    for (const attributes of [{ role: "dialog" }, { "aria-expanded": "true" }]) {
      const holder = document.createElement("div");
      for (const [name, value] of Object.entries(attributes)) holder.setAttribute(name, value);
      const inside = holder.appendChild(document.createElement("button"));
      document.body.append(holder);
      fireEvent.keyDown(inside, { key: "Escape" });
      holder.remove();
    }
    expect(messages("alert")).toEqual(["first", "second"]);
    fireEvent.keyDown(control, { key: "Enter" });
    fireEvent.keyDown(control, { key: "Escape" });
    expect(messages("alert")).toEqual(["first"]);
  });

  it("after a close, keep the focus on the next notice's close button, else the one before, else the control", async () => {
    const control = await raiseFromTheControl();
    closeButtonOf("second").focus();
    fireEvent.click(closeButtonOf("second"));
    expect(document.activeElement).toBe(closeButtonOf("third"));
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    expect(document.activeElement).toBe(closeButtonOf("first"));
    fireEvent.click(closeButtonOf("first"));
    expect(document.activeElement).toBe(control);
  });

  it("leave the focus where it is when a notice without it goes", async () => {
    const control = await raiseFromTheControl();
    fireEvent.click(closeButtonOf("first"));
    expect(document.activeElement).toBe(control);
    closeButtonOf("second").focus();
    fireEvent.click(closeButtonOf("third"));
    expect(document.activeElement).toBe(closeButtonOf("second"));
  });

  it("send the focus to the page's first control when the one that had it is gone", async () => {
    // A control that raises the notices and goes, as a step's does when the
    // step is left.
    function Vanishing() {
      const { show } = useNotifications();
      const [shown, setShown] = useState(true);
      const raise = () => {
        three.forEach((option) => show(option));
        setShown(false);
      };
      return shown ? (
        <button type="button" onClick={raise}>
          vanishing
        </button>
      ) : null;
    }
    const i18n = await createI18n("en");
    render(
      <I18nextProvider i18n={i18n}>
        <NotificationProvider>
          <NotificationViewport />
          <button type="button">first control</button>
          <Vanishing />
        </NotificationProvider>
      </I18nextProvider>,
    );
    screen.getByRole("button", { name: "vanishing" }).focus();
    fireEvent.click(screen.getByRole("button", { name: "vanishing" }));
    closeButtonOf("first").focus();
    for (const message of ["first", "second", "third"]) fireEvent.click(closeButtonOf(message));
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "first control" }));
  });
});

describe("noticesWith", () => {
  const notice = (id: number, kind: ShownNotification["kind"], more: Partial<ShownNotification> = {}) =>
    ({ id, kind, message: { text: `notice ${id}` }, ...more }) as ShownNotification;
  const onImport = (scope: string, attempt?: number) => ({ subject: "import", scope, attempt });
  const same = { message: { text: "refused" }, about: ["a.yaml"] };

  it.each<[string, ShownNotification[], ShownNotification, number[]]>([
    [
      "a newer attempt's refusal takes the place of an earlier one's",
      [notice(1, "error", onImport("apps", 1))],
      notice(2, "error", onImport("apps", 2)),
      [2],
    ],
    [
      "a success closes the refusals of earlier attempts",
      [notice(1, "error", onImport("apps", 1)), notice(2, "error", onImport("apps", 2))],
      notice(3, "success", onImport("apps", 3)),
      [3],
    ],
    [
      "a success stands beside the refusal of its own attempt",
      [notice(1, "error", onImport("apps", 3))],
      notice(2, "success", onImport("apps", 3)),
      [1, 2],
    ],
    [
      "an earlier attempt that ends late leaves the newer attempt's refusal",
      [notice(1, "error", onImport("apps", 5))],
      notice(2, "success", onImport("apps", 4)),
      [1, 2],
    ],
    [
      "notices of another part of the page or on no subject stay",
      [notice(1, "error", onImport("review", 1)), notice(2, "error", { scope: "apps" })],
      notice(3, "success", onImport("apps", 2)),
      [1, 2, 3],
    ],
    [
      "without attempts, the newer on a subject takes the place of the older",
      [notice(1, "error", onImport("apps"))],
      notice(2, "success", onImport("apps")),
      [2],
    ],
    ["the same error again is shown once", [notice(1, "error", same)], notice(2, "error", same), [1]],
    [
      "the same words about another file are another error",
      [notice(1, "error", same)],
      notice(2, "error", { ...same, about: ["b.yaml"] }),
      [1, 2],
    ],
  ])("%s", (_, shown, raised, after) => {
    expect(noticesWith(shown, raised).map((shownNotice) => shownNotice.id)).toEqual(after);
  });
});

describe("notices on one subject", () => {
  it("give way to a newer one on the same subject in the same part of the page; the others stay", async () => {
    await renderPage({
      apps: [
        { kind: "error", message: { text: "a.yaml refused" }, subject: "import" },
        { kind: "error", message: { text: "link failed" } },
        { kind: "error", message: { text: "b.yaml refused" }, subject: "import" },
      ],
      review: [{ kind: "error", message: { text: "review's refusal" }, subject: "import" }],
    });
    fireEvent.click(screen.getByRole("button", { name: "raise in review" }));
    fireEvent.click(screen.getByRole("button", { name: "raise in apps" }));
    expect(messages("alert")).toEqual(["review's refusal", "link failed", "b.yaml refused"]);
    // The same refusal again is the newest, not a second one.
    fireEvent.click(screen.getByRole("button", { name: "raise in apps" }));
    expect(messages("alert")).toEqual(["review's refusal", "link failed", "b.yaml refused"]);
  });

  it("let a success close the refusal before it", async () => {
    await renderPage({
      apps: [{ kind: "error", message: { text: "a.yaml refused" }, subject: "import" }],
      "": [{ kind: "success", message: { text: "imported" }, scope: "apps", subject: "import" }],
    });
    fireEvent.click(screen.getByRole("button", { name: "raise in apps" }));
    fireEvent.click(screen.getByRole("button", { name: "raise outside" }));
    expect(messages("alert")).toEqual([]);
    expect(messages("status")).toEqual(["imported"]);
  });
});

describe("a notice's words", () => {
  it("follow the language the operator switches to, with outside text isolated and as it came", async () => {
    const i18n = await createI18n("en");
    await loadLocaleTexts(i18n, "de");
    renderNotifications(i18n, [
      {
        kind: "error",
        about: ["cfg.yaml"],
        message: { key: "useWizardState.ImportTooManyTokens", values: { limit: { grouped: 30_000 } } },
      },
      {
        kind: "info",
        persistent: true,
        about: ["a.txt", "b.png"],
        message: { text: "<b>x</b>." },
        actions: [{ label: { key: "UpdateNotification.Download" }, onClick: () => {} }],
      },
    ]);
    const texts = () =>
      Array.from(document.querySelectorAll(".notification"), (notice) =>
        Array.from(notice.querySelectorAll("p"), (p) => p.textContent),
      );
    expect(texts()).toEqual([
      ["cfg.yaml", "The file is too complex for a configuration (more than 30,000 YAML tokens)"],
      ["a.txt and b.png", "<b>x</b>."],
    ]);
    await act(async () => {
      await i18n.changeLanguage("de");
    });
    expect(texts()).toEqual([
      ["cfg.yaml", "Die Datei ist zu komplex für eine Konfiguration (mehr als 30.000 YAML-Token)"],
      ["a.txt und b.png", "<b>x</b>."],
    ]);
    expect(screen.getByRole("button", { name: "Herunterladen" })).toBeTruthy();
    expect(Array.from(document.querySelectorAll("bdi"), (bdi) => bdi.textContent)).toEqual([
      "cfg.yaml",
      "a.txt",
      "b.png",
      "<b>x</b>.",
    ]);
  });
});

describe("the names a notice lists", () => {
  const numbered = (count: number) =>
    Array.from({ length: count }, (_, index) => `datei-${String(index + 1).padStart(3, "0")}.txt`);
  const refusal = (names: string[], count: number): NotificationOptions => ({
    kind: "error",
    message: { key: "Wizard.InvalidFilesError" },
    listed: { names, count, more: "Wizard.MoreFiles" },
  });
  const [one, two, three, four, five] = numbered(5);

  it.each<[string, string[], number, Record<"en" | "de" | "ar", string>]>([
    [
      "five names, whole",
      numbered(5),
      5,
      {
        en: `${one}, ${two}, ${three}, ${four}, and ${five}`,
        de: `${one}, ${two}, ${three}, ${four} und ${five}`,
        ar: `${one} و${two} و${three} و${four} و${five}`,
      },
    ],
    [
      "six, cut to four and two more",
      numbered(6),
      6,
      {
        en: `${one}, ${two}, ${three}, ${four}, and 2 more`,
        de: `${one}, ${two}, ${three}, ${four} und 2 weitere`,
        ar: `${one} و${two} و${three} و${four} وملفان آخران`,
      },
    ],
    [
      "the first five of 300 the window named, cut to four and 296 more",
      numbered(5),
      300,
      {
        en: `${one}, ${two}, ${three}, ${four}, and 296 more`,
        de: `${one}, ${two}, ${three}, ${four} und 296 weitere`,
        ar: `${one} و${two} و${three} و${four} و296 ملفًا آخر`,
      },
    ],
    [
      "fewer named than a notice shows, with the rest counted",
      numbered(2),
      13,
      {
        en: `${one}, ${two}, and 11 more`,
        de: `${one}, ${two} und 11 weitere`,
        ar: `${one} و${two} و11 ملفًا آخر`,
      },
    ],
  ])("come under the reason, each whole and isolated: %s", async (_, names, count, lists) => {
    const i18n = await createI18n("en");
    renderNotifications(i18n, [refusal(names, count)]);
    const paragraphs = () => Array.from(document.querySelectorAll(".notification p"), (p) => p.textContent);
    const reasons = {
      en: "Only YAML files (.yaml, .yml) are accepted",
      de: "Nur YAML-Dateien (.yaml, .yml) werden akzeptiert",
      ar: "لا تُقبل إلا ملفات YAML \u200f(\u2066.yaml\u2069 و\u2066.yml\u2069)",
    };
    for (const language of ["en", "de", "ar"] as const) {
      await act(async () => {
        await loadLocaleTexts(i18n, language);
        await i18n.changeLanguage(language);
      });
      expect(paragraphs()).toEqual([reasons[language], lists[language]]);
      // Every name shown, and nothing else, kept whole and isolated.
      expect(
        Array.from(document.querySelectorAll(".notification__name"), (name) => [name.tagName, name.textContent]),
      ).toEqual(names.filter((name) => lists[language].includes(name)).map((name) => ["BDI", name]));
    }
  });
});

describe("notices that fade", () => {
  it("lie in the page's place for them, apart from those that stay, and close there by keyboard too", async () => {
    await renderPage(
      {
        "": [
          { kind: "success", message: { text: "fading" }, closable: true },
          { kind: "error", message: { text: "staying" } },
        ],
      },
      { withPlace: true },
    );
    const control = screen.getByRole("button", { name: "raise outside" });
    control.focus();
    fireEvent.click(control);
    const place = document.querySelector(".place")!;
    expect(place.textContent).toContain("fading");
    expect(place.textContent).not.toContain("staying");
    const strip = document.querySelector(".notifications")!;
    expect(strip.textContent).toContain("staying");
    expect(strip.textContent).not.toContain("fading");
    const close = place.querySelector<HTMLElement>(".notification__close")!;
    close.focus();
    fireEvent.keyDown(close, { key: "Escape" });
    expect(place.textContent).toBe("");
    // The place had one notice: the focus goes back, not to the strip.
    expect(document.activeElement).toBe(control);
    expect(messages("alert")).toEqual(["staying"]);
  });
});
