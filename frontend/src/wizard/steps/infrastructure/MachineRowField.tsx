import { useTranslation } from "react-i18next";

import { StatusIcon } from "../../../kit/StatusRow";
import { useErrorText } from "../../ErrorText";
import { isBlankRow, type MachineRow } from "./data";
import { ROW_CANT_CONNECT } from "./machineChecks";

interface MachineRowFieldProps {
  row: MachineRow;
  number: number;
  error: string | undefined;
  onAddress: (hostname: string) => void;
  // Given for rows that may be deleted.
  onDelete?: () => void;
}

// One machine: its address with the check's mark inside, a delete button
// where rows may go, and the row's error under it.
export function MachineRowField({ row, number, error, onAddress, onDelete }: MachineRowFieldProps) {
  const { t } = useTranslation();
  const errorText = useErrorText();
  const failed = row.connectionCheck === "failed" || Boolean(error);
  const passed = row.connectionCheck === "succeed" && !failed;
  const shownError = errorText(error ?? (row.connectionCheck === "failed" ? ROW_CANT_CONNECT : undefined));
  const mark = passed
    ? { status: "connected" as const, text: t("VmRow.Connected") }
    : failed
      ? { status: "failed" as const, text: t(isBlankRow(row) ? "VmRow.AddressRequired" : "VmRow.ConnectionFailed") }
      : null;
  return (
    <li className="vm-row">
      <div className="vm-row__line">
        <div className={`vm-row__control${mark ? ` vm-row__control--${mark.status}` : ""}`}>
          <input
            className="field__input vm-row__input"
            aria-label={t("VmRow.AddressLabel", { number })}
            aria-invalid={failed || undefined}
            placeholder={t("VmRow.AddressPlaceholder")}
            autoComplete="off"
            spellCheck={false}
            value={row.hostname}
            onChange={(event) => onAddress(event.target.value)}
          />
          {mark && (
            <span className={`vm-row__mark vm-row__mark--${mark.status}`}>
              <StatusIcon status={mark.status} />
              {mark.text}
            </span>
          )}
        </div>
        {onDelete && (
          <button
            type="button"
            className="vm-row__delete"
            aria-label={t("VmRow.DeleteVm")}
            title={t("VmRow.DeleteVm")}
            onClick={onDelete}
          >
            <svg viewBox="0 0 20 20" width="18" height="18" aria-hidden="true">
              <path d="M4 6h12M8 6V4h4v2M6 6l1 10h6l1-10M9 9v5M11 9v5" />
            </svg>
          </button>
        )}
      </div>
      {shownError && (
        <p className="field-error" role="alert">
          {shownError}
        </p>
      )}
    </li>
  );
}
