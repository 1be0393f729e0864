// The whole wizard with its real steps, for the steps' tests: the locale is
// chosen without asking the back end, notifications show.
import "./blobText";
import { act, fireEvent, render, screen } from "@testing-library/react";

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

export const termsBox = () => screen.getByRole("checkbox", { name: /I accept the/ });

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
