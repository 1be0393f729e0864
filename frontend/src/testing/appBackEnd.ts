// The back end as the whole page (App) meets it at start: first run, no
// apps, no update, an English system. Each test gets a fresh one; after it
// the page is unmounted and the document's language and direction reset.
import { cleanup } from "@testing-library/react";
import { afterEach, beforeEach, vi } from "vitest";

import { resetUpdateCheckForTests } from "../components/UpdateNotice";
import { installFakeBackEnd, type FakeBackEnd } from "./fakeBackEnd";

export function setUpAppBackEnd(): () => FakeBackEnd {
  let backEnd: FakeBackEnd | undefined;
  beforeEach(() => {
    window.localStorage.clear();
    resetUpdateCheckForTests();
    backEnd = installFakeBackEnd({
      get_system_locales: ["en-US"],
      check_updates: null,
      first_time_installation: true,
      get_available_modules: [],
      get_installed_modules: [],
    });
  });
  afterEach(() => {
    cleanup();
    backEnd?.remove();
    vi.restoreAllMocks();
    document.documentElement.lang = "en";
    document.documentElement.dir = "ltr";
  });
  return () => {
    if (!backEnd) throw new Error("the app's back end is set up only inside a test");
    return backEnd;
  };
}
