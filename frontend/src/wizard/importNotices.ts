// The notices of a configuration's import, on one subject: each names its
// files as its heading, beside the text it says, and those of a newer
// attempt (a pick, or a drop of several files at once) take the place of
// those of earlier attempts on the same step.
import type { Message } from "../kit/message";
import type { NotificationOptions } from "../kit/notifications";
import type { DroppedFileFailure } from "../kit/windowFileDrops";
import type { StepId } from "../steps";

const IMPORT_SUBJECT = "import";

export const IMPORT_TOO_LARGE: Message = { key: "useWizardState.ImportTooLarge", values: { limit: "1 MiB" } };

// Why the window could not read a dropped file, in the page's own words.
export const DROPPED_FILE_FAILURES: Readonly<Record<DroppedFileFailure, Message>> = {
  not_found: { key: "useWizardState.ImportNotFound" },
  no_permission: { key: "useWizardState.ImportNoPermission" },
  not_regular: { key: "useWizardState.ImportNotRegularFile" },
  too_large: IMPORT_TOO_LARGE,
  unreadable: { key: "useWizardState.ImportUnreadable" },
};

type ImportNotice = NotificationOptions & { scope: StepId };

const onImport = (files: readonly string[], scope: StepId, attempt: number) => ({
  about: files,
  scope,
  subject: IMPORT_SUBJECT,
  attempt,
});

export function importSucceeded(file: string, scope: StepId, attempt: number): ImportNotice {
  return {
    kind: "success",
    message: { key: "useWizardState.ImportSuccess" },
    closable: true,
    ...onImport([file], scope, attempt),
  };
}

// The failure's own message, or the fixed text when it has none.
export function importFailed(file: string, reason: Message | null, scope: StepId, attempt: number): ImportNotice {
  return {
    kind: "error",
    message: reason ?? { key: "useWizardState.ImportFailed" },
    ...onImport([file], scope, attempt),
  };
}

// Dropped or picked files whose names are not a configuration's: the notice
// says why first and lists them under it, a long list cut to its first few
// names with how many more there were.
export function dropRefused(
  refused: { names: readonly string[]; count: number },
  scope: StepId,
  attempt: number,
): ImportNotice {
  return {
    kind: "error",
    message: { key: "Wizard.InvalidFilesError" },
    listed: { ...refused, more: "Wizard.MoreFiles" },
    scope,
    subject: IMPORT_SUBJECT,
    attempt,
  };
}

// A drop of more items than the window looks at (`limit`), refused whole.
export function dropTooLarge(limit: number, scope: StepId, attempt: number): ImportNotice {
  return {
    kind: "error",
    message: { key: "Wizard.TooManyDroppedItems", values: { limit: { grouped: limit } } },
    scope,
    subject: IMPORT_SUBJECT,
    attempt,
  };
}
