import { useId } from "react";
import { useTranslation } from "react-i18next";

import { MessageText } from "../../../kit/message";
import { StatusRow } from "../../../kit/StatusRow";
import type { StepProps } from "../../stepDefinition";
import { connectedCount } from "../../summary/machineLines";
import { moduleTotal, neededTotals, selectedModules } from "../../summary/moduleTotals";
import { useResourceText } from "../../summary/useResourceText";
import type { ModulesData } from "../modules/data";
import { serviceRows } from "./serviceRows";
import "./review.css";

function SelectedAppsTable({ modules, bundles_to_install: selection }: ModulesData) {
  const { t } = useTranslation();
  const { cores, size } = useResourceText();
  const chosen = selectedModules(modules, selection);
  const total = neededTotals(modules, selection);
  return (
    <table className="apps-table">
      <thead>
        <tr>
          <th scope="col">{t("SelectedAppsTable.Module")}</th>
          <th scope="col">{t("SelectedAppsTable.Version")}</th>
          <th scope="col">{t("SelectedAppsTable.RequiredCpu")}</th>
          <th scope="col">{t("SelectedAppsTable.RequiredRam")}</th>
          <th scope="col">{t("SelectedAppsTable.RequiredStorage")}</th>
        </tr>
      </thead>
      <tbody>
        {chosen.map((module) => {
          const own = moduleTotal(module, selection);
          return (
            <tr key={module.id}>
              <td>
                <bdi>{module.name}</bdi>
              </td>
              <td>
                <bdi>{module.version}</bdi>
              </td>
              <td>{cores(own.cpu)}</td>
              <td>{size(own.memory_mb)}</td>
              <td>{size(own.storage_mb)}</td>
            </tr>
          );
        })}
      </tbody>
      <tfoot>
        <tr>
          <th scope="row">{t("SelectedAppsTable.TotalRequired")}</th>
          <td />
          <td>{cores(total.cpu)}</td>
          <td>{size(total.memory_mb)}</td>
          <td>{size(total.storage_mb)}</td>
        </tr>
      </tfoot>
    </table>
  );
}

export function ReviewStep({ stepData }: StepProps<"review">) {
  const { t } = useTranslation();
  const appsTitle = useId();
  const configurationTitle = useId();
  const { modules, infrastructure, configuration } = stepData;
  const appCount = selectedModules(modules.modules, modules.bundles_to_install).length;
  const controlPlane = connectedCount(infrastructure.control_plane_nodes);
  const workers = connectedCount(infrastructure.worker_nodes);

  return (
    <div className="review">
      <header className="step-header">
        <h1>{t("ReviewStep.Title")}</h1>
        <p>{t("ReviewStep.Subtitle")}</p>
      </header>

      <section className="review-card" aria-labelledby={appsTitle}>
        <header className="review-card__header">
          <h2 id={appsTitle}>{t("ReviewStep.SelectedApps")}</h2>
          <span className="badge badge--required">{t("ReviewStep.AppsCount", { count: appCount })}</span>
        </header>
        <SelectedAppsTable {...modules} />
      </section>

      <section className="review-card" aria-labelledby={configurationTitle}>
        <header className="review-card__header">
          <h2 id={configurationTitle}>{t("ReviewStep.Configuration")}</h2>
        </header>
        <ul className="review-rows">
          {controlPlane === null ? (
            <StatusRow status="pending">{t("VmConnectionRows.ControlPlaneNoneConnected")}</StatusRow>
          ) : (
            <StatusRow status="connected">
              {t("VmConnectionRows.ControlPlaneConnected", { count: controlPlane })}
            </StatusRow>
          )}
          {workers === null ? (
            <StatusRow status="pending">{t("VmConnectionRows.WorkerNoneConnected")}</StatusRow>
          ) : (
            <StatusRow status="connected">{t("VmConnectionRows.WorkerConnected", { count: workers })}</StatusRow>
          )}
          {serviceRows(configuration).map((row) => (
            <StatusRow
              key={row.labelKey}
              status={row.connected ? "connected" : "pending"}
              value={<MessageText message={row.value} />}
            >
              {t(row.labelKey)}
            </StatusRow>
          ))}
        </ul>
      </section>
    </div>
  );
}
