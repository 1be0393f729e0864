import { useId, type ReactNode } from "react";
import { useTranslation } from "react-i18next";

import { Button } from "../../../kit/Button";
import { StatusIcon } from "../../../kit/StatusRow";
import { useErrorText } from "../../ErrorText";
import type { ErrorMap } from "../../stepData";
import type { MachineRow } from "./data";
import { groupStatus, requestKey, rowKey, type MachineGroup } from "./machineChecks";
import { MachineRowField } from "./MachineRowField";

const TEXT_KEYS = {
  control_plane_nodes: {
    title: "ControlPlaneVms.Title",
    address: "ControlPlaneVms.Address",
    validate: "ControlPlaneVms.Validate",
  },
  worker_nodes: { title: "WorkerVms.Title", address: "WorkerVms.Address", validate: "WorkerVms.Validate" },
} as const;

// Rows from this one on may be deleted (workers only).
const FIRST_DELETABLE = 2;

interface MachineGroupCardProps {
  group: MachineGroup;
  rows: readonly MachineRow[];
  errors: ErrorMap;
  hint: string;
  validating: boolean;
  onValidate: () => void;
  onAddress: (index: number, hostname: string) => void;
  // Given for the group whose rows may be added and deleted.
  onAdd?: () => void;
  onDelete?: (index: number) => void;
}

function ConnectionBadge({ rows }: { rows: readonly MachineRow[] }) {
  const { t } = useTranslation();
  const status = groupStatus(rows);
  if (!status) return null;
  const { connected, total } = status;
  const passed = connected === total;
  return (
    <span
      className={`connection-badge connection-badge--${passed ? "passed" : "failed"}`}
      role="status"
      aria-label={t("ConnectionStatus.AriaLabel", { connected, count: total })}
    >
      <StatusIcon status={passed ? "connected" : "failed"} />
      {t("ConnectionStatus.Connected", { connected, total })}
    </span>
  );
}

export function MachineGroupCard({
  group,
  rows,
  errors,
  hint,
  validating,
  onValidate,
  onAddress,
  onAdd,
  onDelete,
}: MachineGroupCardProps) {
  const { t } = useTranslation();
  const errorText = useErrorText();
  const titleId = useId();
  const keys = TEXT_KEYS[group];
  const requestError = errorText(errors[requestKey(group)]);
  let actions: ReactNode = (
    <Button busy={validating} onClick={onValidate}>
      {t(keys.validate)}
    </Button>
  );
  if (onAdd) {
    actions = (
      <>
        <Button onClick={onAdd}>{t("WorkerVms.AddVm")}</Button>
        {actions}
      </>
    );
  }
  return (
    <section className="card" aria-labelledby={titleId}>
      <header className="card__header">
        <h2 id={titleId}>{t(keys.title)}</h2>
        <div className="card__actions">
          <ConnectionBadge rows={rows} />
          {actions}
        </div>
      </header>
      <p className="card__hint">{hint}</p>
      <p className="vm-rows__heading">{t(keys.address)}</p>
      <ol className="vm-rows">
        {rows.map((row, index) => (
          <MachineRowField
            key={index}
            row={row}
            number={index + 1}
            error={errors[rowKey(group, index)]}
            onAddress={(hostname) => onAddress(index, hostname)}
            onDelete={onDelete && index >= FIRST_DELETABLE ? () => onDelete(index) : undefined}
          />
        ))}
      </ol>
      {requestError && (
        <p className="field-error card__request-error" role="alert">
          {requestError}
        </p>
      )}
    </section>
  );
}
