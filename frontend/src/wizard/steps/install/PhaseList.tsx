// The run's phases in order, each with its mark, name and duration; a failed
// phase offers Retry and, while the failure stands, tells what went wrong.
import { useTranslation } from "react-i18next";

import { OutsideLink } from "../../../components/OutsideLink";
import { Button } from "../../../kit/Button";
import { Spinner } from "../../../kit/Spinner";
import { StatusIcon } from "../../../kit/StatusRow";
import { TextWithParts } from "../../../kit/TextWithParts";
import { TROUBLESHOOTING_GUIDE_URL } from "../../../links";
import {
  formatPhaseDuration,
  phaseSeconds,
  shortenDetail,
  type PhaseStatus,
  type RunError,
  type RunView,
} from "./runView";

const STATUS_LABELS = {
  pending: "PhaseList.StatusPending",
  active: "PhaseList.StatusActive",
  done: "PhaseList.StatusDone",
  error: "PhaseList.StatusError",
} as const;

function PhaseMark({ status }: { status: PhaseStatus | "pending" }) {
  const { t } = useTranslation();
  return (
    <span className="phase__mark" role="img" aria-label={t(STATUS_LABELS[status])}>
      {status === "active" ? (
        <Spinner size="small" decorative />
      ) : status === "pending" ? (
        <svg className="phase__empty-mark" viewBox="0 0 20 20" width="18" height="18" aria-hidden="true">
          <circle cx="10" cy="10" r="8.5" />
        </svg>
      ) : (
        <StatusIcon status={status === "done" ? "connected" : "failed"} />
      )}
    </span>
  );
}

export function PhaseError({ error }: { error: RunError }) {
  const { t } = useTranslation();
  const detail = shortenDetail(error.detail, error.message);
  return (
    <div className="phase-error" role="alert">
      <p className="phase-error__message">
        {error.message !== null ? <bdi>{error.message}</bdi> : t("PhaseList.InstallationFailed")}
      </p>
      {detail !== null && (
        <pre className="phase-error__detail" dir="auto">
          {detail}
        </pre>
      )}
      <p className="phase-error__hint">
        <TextWithParts
          i18nKey="PhaseError.TroubleshootingHint"
          parts={{
            link: <OutsideLink href={TROUBLESHOOTING_GUIDE_URL}>{t("PhaseError.TroubleshootingGuide")}</OutsideLink>,
          }}
        />
      </p>
    </div>
  );
}

export function RetryButton({ retrying, onRetry }: { retrying: boolean; onRetry: () => void }) {
  const { t } = useTranslation();
  return (
    <Button busy={retrying} onClick={onRetry}>
      {t("PhaseList.Retry")}
    </Button>
  );
}

export function PhaseList({
  view,
  now,
  retrying,
  onRetry,
}: {
  view: RunView;
  now: number;
  retrying: boolean;
  onRetry: () => void;
}) {
  const { t } = useTranslation();
  return (
    <ol className="phase-list" aria-label={t("PhaseList.AriaLabel")}>
      {view.phases.map((phase) => {
        const status = view.statuses[phase.id] ?? "pending";
        const seconds = phaseSeconds(view, phase.id, now);
        return (
          <li key={phase.id} className={`phase phase--${status}`} data-phase={phase.id} data-status={status}>
            <PhaseMark status={status} />
            <div className="phase__body">
              <span className="phase__name">
                <bdi>{phase.name}</bdi>
              </span>
              {status === "error" && view.error?.id === phase.id && <PhaseError error={view.error} />}
            </div>
            <span className="phase__end">
              {status === "error" ? (
                <RetryButton retrying={retrying} onRetry={onRetry} />
              ) : (
                seconds !== null && formatPhaseDuration(seconds)
              )}
            </span>
          </li>
        );
      })}
    </ol>
  );
}
