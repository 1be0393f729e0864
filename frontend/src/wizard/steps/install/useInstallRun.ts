// One visit of the Install step: the install call with its progress events,
// Retry, the clock, and the outcome reported to telemetry.
import { useCallback, useEffect, useReducer, useRef, useState } from "react";

import { install, sendTelemetry as sendTelemetryEvent } from "../../../backEndCommands";
import { listen } from "../../../bridge";
import { buildConfigDocument } from "../../../document/buildConfigDocument";
import type { ConfigDocument } from "../../../document/configDocument";
import { errorMessage } from "../../../kit/errorMessage";
import type { StepData } from "../../stepData";
import { useCheckLifetime } from "../../useCheckLifetime";
import { useWizard } from "../../WizardContext";
import { emptyRunView, readProgressEvent, runViewReducer, type RunView } from "./runView";

type TelemetryEvent = "complete" | "failed" | "canceled";

export interface InstallRun {
  view: RunView;
  now: number;
  retrying: boolean;
  // The installation of this visit's answers is complete.
  complete: boolean;
  retry: () => void;
}

function sameDocument(built: ConfigDocument | null, installed: ConfigDocument | null): boolean {
  return built !== null && installed !== null && JSON.stringify(built) === JSON.stringify(installed);
}

// The document of this visit, or null when an answer cannot be sent (the
// wizard then shows it at its field once asked through buildDocument).
function visitDocument(stepData: StepData, autoFilledWithMockData: boolean): ConfigDocument | null {
  try {
    return buildConfigDocument(stepData, { autoFilledWithMockData });
  } catch {
    return null;
  }
}

export function useInstallRun(stepData: StepData): InstallRun {
  const { installCompleted, installedDocument, autoFilledWithMockData, setInstallCompleted, goNext, buildDocument } =
    useWizard();
  const telemetryEnabled = stepData.welcome.telemetryEnabled;

  // Built once: the install call, every Retry and telemetry send this one
  // document. Coming back to a completed installation whose answers are
  // unchanged shows its outcome instead of installing again.
  const [visit] = useState(() => {
    const document = visitDocument(stepData, autoFilledWithMockData);
    return { document, alreadyInstalled: installCompleted && sameDocument(document, installedDocument) };
  });

  const [view, dispatch] = useReducer(runViewReducer, undefined, emptyRunView);
  const [now, setNow] = useState(() => Date.now());
  const [retrying, setRetrying] = useState(false);
  const [completedHere, setCompletedHere] = useState(false);
  const complete = installCompleted && (visit.alreadyInstalled || completedHere);

  const visitLifetime = useCheckLifetime();
  const failedDuringCall = useRef(false);
  const retryRunning = useRef(false);
  const completeNow = useRef(complete);
  useEffect(() => {
    completeNow.current = complete;
  }, [complete]);

  const sendTelemetry = useCallback(
    (event: TelemetryEvent) => {
      if (!telemetryEnabled || !visit.document) return;
      sendTelemetryEvent(event, visit.document, true).catch((error: unknown) =>
        console.error("Failed to send telemetry:", error),
      );
    },
    [telemetryEnabled, visit.document],
  );

  const runInstall = useCallback(
    async (document: ConfigDocument) => {
      failedDuringCall.current = false;
      try {
        await install(document);
        if (!visitLifetime.shown()) return;
        setCompletedHere(true);
        setInstallCompleted(true, document);
      } catch (error) {
        console.error("The install command failed:", error);
        // A failure event already says what went wrong; without one the
        // rejection's own text is all the operator can be shown.
        if (visitLifetime.shown() && !failedDuringCall.current) {
          dispatch({ type: "rejected", message: errorMessage(error) ?? String(error), at: Date.now() });
        }
      }
    },
    [setInstallCompleted, visitLifetime],
  );

  // Listen first, then install, so no event of the run is missed. A view
  // removed before its listener was in place (an immediate re-creation)
  // starts nothing.
  useEffect(() => {
    if (visit.alreadyInstalled) return;
    let active = true;
    let unlisten: (() => void) | null = null;
    const document = visit.document ?? buildDocument();
    if (document) {
      setInstallCompleted(false);
      listen("install-progress", (payload) => {
        const event = readProgressEvent(payload, Date.now());
        if (!event) return;
        if (event.status === "failed") failedDuringCall.current = true;
        dispatch({ type: "event", event });
      }).then(
        (stop) => {
          if (!active) return stop();
          unlisten = stop;
          void runInstall(document);
        },
        (error: unknown) => {
          console.error("Failed to listen to the installation's progress:", error);
          if (active) dispatch({ type: "rejected", message: errorMessage(error) ?? String(error), at: Date.now() });
        },
      );
    }
    return () => {
      active = false;
      unlisten?.();
    };
  }, [visit, buildDocument, runInstall, setInstallCompleted]);

  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, []);

  useEffect(() => {
    if (!completedHere) return;
    sendTelemetry("complete");
    void goNext();
  }, [completedHere, goNext, sendTelemetry]);

  // Once per failure episode: a Retry clears the error and re-arms it.
  const failedSent = useRef(false);
  useEffect(() => {
    if (view.error === null) {
      failedSent.current = false;
    } else if (!failedSent.current) {
      failedSent.current = true;
      sendTelemetry("failed");
    }
  }, [view.error, sendTelemetry]);

  // Leaving before the end counts once. The component framework may remove
  // and re-create the view at once; a removal before a zero-delay timer
  // started with the view has fired is that, not the operator leaving.
  const canceledSent = useRef(false);
  useEffect(() => {
    let settled = false;
    const timer = setTimeout(() => {
      settled = true;
    }, 0);
    const leave = () => {
      if (!settled || canceledSent.current || completeNow.current) return;
      canceledSent.current = true;
      sendTelemetry("canceled");
    };
    window.addEventListener("pagehide", leave);
    return () => {
      clearTimeout(timer);
      window.removeEventListener("pagehide", leave);
      leave();
    };
  }, [sendTelemetry]);

  const retry = useCallback(() => {
    const document = visit.document;
    if (retryRunning.current || !document) return;
    retryRunning.current = true;
    setRetrying(true);
    dispatch({ type: "retry" });
    void runInstall(document).finally(() => {
      retryRunning.current = false;
      if (visitLifetime.shown()) setRetrying(false);
    });
  }, [visit.document, runInstall, visitLifetime]);

  return { view, now, retrying, complete, retry };
}
