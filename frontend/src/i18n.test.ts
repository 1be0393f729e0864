// @vitest-environment node
import { describe, expect, it } from "vitest";

import { createI18n, SUPPORTED_LOCALES, TEXT_NAMESPACES } from "./i18n";

describe("texts", () => {
  it("has both namespaces in English, with dotted keys taken whole", async () => {
    const i18n = await createI18n("en");
    expect(TEXT_NAMESPACES).toEqual(["translations", "ui-kit"]);
    expect(i18n.t("WizardLayout.StepModules")).toBe("Apps");
    expect(i18n.t("Spinner.Loading", { ns: "ui-kit" })).toBe("Loading…");
    // A literal back-end message used as a key shows as it is.
    expect(i18n.t("Key file not found: ~/.ssh/id: x")).toBe("Key file not found: ~/.ssh/id: x");
  });

  it("loads another locale on demand, every area's file of it, and falls back to English for what it lacks", async () => {
    const i18n = await createI18n("de");
    expect(i18n.t("WizardFooter.Next")).toBe("Weiter");
    expect(i18n.t("Validation.Required")).toBe("Erforderlich");
    expect(i18n.t("Common.Cores", { count: 1 })).toBe("1 Kern");
    expect(i18n.t("Common.Cores", { count: 4 })).toBe("4 Kerne");
    expect(i18n.t("Notification.Close", { ns: "ui-kit" })).toBe("Schließen");
    i18n.addResource("en", "translations", "Only.English", "only in English");
    expect(i18n.t("Only.English")).toBe("only in English");
  });

  it("does not escape interpolated values (React escapes on render)", async () => {
    const i18n = await createI18n("en");
    i18n.addResource(
      "en",
      "translations",
      "UpdateNotification.NewVersion",
      "New installer version {{version}} available",
    );
    expect(i18n.t("UpdateNotification.NewVersion", { version: "<1.2>" })).toBe("New installer version <1.2> available");
  });

  it("writes every number a text takes in as the text's language writes it, and other values as they are", async () => {
    const figures = { count: 0.5, memory: "1.5 GB", storage: "512 MB" };
    expect((await createI18n("en")).t("ModulesSummary.ModuleResources", figures)).toBe("0.5 CPU, 1.5 GB, 512 MB");
    const german = await createI18n("de");
    expect(german.t("ModulesSummary.ModuleResources", figures)).toBe("0,5 CPU, 1.5 GB, 512 MB");
    expect(german.t("Common.Cores", { count: 1000 })).toBe("1000 Kerne");
    expect(german.t("UpdateNotification.NewVersion", { version: "1.10.2" })).toBe(
      "Neue Installer-Version 1.10.2 verfügbar",
    );
    expect(german.t("ModulesSummary.ModuleResources", { ...figures, count: 0.1 + 0.2 })).toBe(
      "0,30000000000000004 CPU, 1.5 GB, 512 MB",
    );
    expect((await createI18n("de-CH")).t("ModulesSummary.ModuleResources", figures)).toBe("0.5 CPU, 1.5 GB, 512 MB");
  });

  it("supports the 55 locales", () => {
    expect(SUPPORTED_LOCALES).toHaveLength(55);
  });
});
