import { useTranslation } from "react-i18next";

import { MessageText } from "../../../kit/message";
import type { StepProps } from "../../stepDefinition";
import { InstallSuccess } from "./InstallSuccess";
import { PhaseError, PhaseList, RetryButton } from "./PhaseList";
import { formatShortDuration, runFigures, runHeading } from "./runView";
import { useInstallRun } from "./useInstallRun";
import "./install.css";

function ProgressBar({ percent, failed }: { percent: number; failed: boolean }) {
  const { t } = useTranslation();
  return (
    <div
      className={`progress-bar ${failed ? "progress-bar--failed" : "progress-bar--success"}`}
      role="progressbar"
      aria-label={t("InstallStep.ProgressAriaLabel")}
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={percent}
    >
      <span className="progress-bar__fill" style={{ inlineSize: `${percent}%` }} />
    </div>
  );
}

export function InstallStep({ stepData }: StepProps<"install">) {
  const { t } = useTranslation();
  const { view, now, retrying, complete, retry } = useInstallRun(stepData);
  const { configuration, modules } = stepData;

  if (complete) {
    return <InstallSuccess domain={configuration.domain.domain} adminEmail={configuration.admin.email} />;
  }

  const figures = runFigures(view, now);
  const heading = runHeading(view, modules.modules, modules.installed_modules);
  const elapsed = formatShortDuration(figures.elapsedSeconds);
  const meta =
    figures.total === 0
      ? t("InstallStep.Preparing")
      : figures.remainingSeconds === null
        ? t("InstallStep.ProgressMeta", { position: figures.position, total: figures.total, elapsed })
        : t("InstallStep.ProgressMetaWithRemaining", {
            position: figures.position,
            total: figures.total,
            elapsed,
            remaining: formatShortDuration(figures.remainingSeconds),
          });
  // A failure no phase owns (the call failed before any was announced).
  const unplaced = view.error !== null && !view.phases.some((phase) => phase.id === view.error?.id);

  return (
    <div className="install">
      <header className="step-header">
        <h1>
          <MessageText
            message={"target" in heading ? { key: heading.key, values: { target: heading.target } } : heading}
          />
        </h1>
        <p className="install__meta">{meta}</p>
      </header>
      <ProgressBar percent={figures.percent} failed={view.error !== null} />
      {unplaced && view.error && (
        <div className="install__error">
          <PhaseError error={view.error} />
          <RetryButton retrying={retrying} onRetry={retry} />
        </div>
      )}
      {view.phases.length > 0 && <PhaseList view={view} now={now} retrying={retrying} onRetry={retry} />}
    </div>
  );
}
