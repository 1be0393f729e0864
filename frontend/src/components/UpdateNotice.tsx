// Offers a newer installer once per page load; shows nothing itself.
import { useEffect } from "react";

import { checkUpdates } from "../backEndCommands";
import { useNotifications } from "../kit/notifications";
import { useOpenOutside } from "./OutsideLink";

interface UpdateInfo {
  version: string;
  download_url: string;
}

function isUpdateInfo(answer: unknown): answer is UpdateInfo {
  if (typeof answer !== "object" || answer === null) return false;
  const { version, download_url: url } = answer as Record<string, unknown>;
  return typeof version === "string" && typeof url === "string";
}

// Outlives re-renders and remounts of the notice: one check per page load.
let checkStarted = false;

export function resetUpdateCheckForTests(): void {
  checkStarted = false;
}

export function UpdateNotice() {
  const notifications = useNotifications();
  const openOutside = useOpenOutside();

  useEffect(() => {
    if (checkStarted) return;
    checkStarted = true;
    checkUpdates().then(
      (answer) => {
        if (answer === null || answer === undefined) {
          console.info("No new installer version available (or the check was skipped).");
          return;
        }
        if (!isUpdateInfo(answer)) {
          console.warn("Update check failed:", answer);
          return;
        }
        notifications.show({
          kind: "info",
          persistent: true,
          closable: true,
          message: { key: "UpdateNotification.NewVersion", values: { version: answer.version } },
          actions: [
            {
              label: { key: "UpdateNotification.Download" },
              primary: true,
              onClick: (close) => {
                void openOutside(answer.download_url);
                close();
              },
            },
          ],
        });
      },
      (error: unknown) => console.warn("Update check failed:", error),
    );
  }, [notifications, openOutside]);

  return null;
}
