// The summary beside the Apps, Infrastructure and Configuration steps: the
// selected apps with what each needs, the machines when the step has them,
// the configured services on the Configuration step, and the resources the
// selection needs in all.
import { useId, type ReactNode } from "react";
import { useTranslation } from "react-i18next";

import { StatusRow } from "../../kit/StatusRow";
import { useErrorText } from "../ErrorText";
import type { StepData } from "../stepData";
import type { MachineRow } from "../steps/infrastructure/data";
import type { ModuleNode } from "../steps/modules/data";
import { connectedCount } from "./machineLines";
import { moduleTotal, neededTotals, selectedModules } from "./moduleTotals";
import { useResourceText } from "./useResourceText";
import "./summary.css";

export interface SummaryMachines {
  controlPlane: readonly MachineRow[];
  workers: readonly MachineRow[];
}

export interface SummaryConfiguration {
  domain: string;
  adminEmail: string;
  smtpHost: string;
}

export interface SummaryPanelProps {
  modules: readonly ModuleNode[];
  // The selection (bundles_to_install): top-level and child ids.
  selected: readonly string[];
  // Given on the Infrastructure and Configuration steps: their machine lines
  // show.
  machines?: SummaryMachines;
  // Given on the Configuration step: its non-blank values show.
  configuration?: SummaryConfiguration;
  // The Infrastructure step's errors (text keys or messages), each shown as a
  // failed row.
  connectivityError?: string | null;
  resourcesError?: string | null;
}

function ValueRow({ label, value }: { label: ReactNode; value: ReactNode }) {
  return (
    <div className="summary-panel__row">
      <dt>{label}</dt>
      <dd>{value}</dd>
    </div>
  );
}

export function SummaryPanel({
  modules,
  selected,
  machines,
  configuration,
  connectivityError,
  resourcesError,
}: SummaryPanelProps) {
  const { t } = useTranslation();
  const errorText = useErrorText();
  const { cores, size } = useResourceText();
  const titleId = useId();

  const chosen = selectedModules(modules, selected);
  const needed = neededTotals(modules, selected);

  const configured = configuration
    ? [
        { label: t("ConfigSection.Domain"), value: configuration.domain.trim() },
        { label: t("ConfigSection.Admin"), value: configuration.adminEmail.trim() },
        { label: t("ConfigSection.SmtpServer"), value: configuration.smtpHost.trim() },
      ].filter((row) => row.value !== "")
    : [];

  const controlPlane = machines ? connectedCount(machines.controlPlane) : null;
  const workers = machines ? connectedCount(machines.workers) : null;
  const failures = [connectivityError, resourcesError].filter((text): text is string => Boolean(text));

  return (
    <aside className="summary-panel" aria-labelledby={titleId}>
      <header className="summary-panel__header">
        <h2 id={titleId}>{t("ModulesSummary.Title")}</h2>
        <span className="summary-panel__count">{t("ModulesSummary.AppsSelected", { count: chosen.length })}</span>
      </header>

      {chosen.length > 0 && (
        <dl className="summary-panel__modules">
          {chosen.map((module) => {
            const total = moduleTotal(module, selected);
            return (
              <ValueRow
                key={module.id}
                label={<bdi>{module.name}</bdi>}
                value={t("ModulesSummary.ModuleResources", {
                  count: total.cpu,
                  memory: size(total.memory_mb),
                  storage: size(total.storage_mb),
                })}
              />
            );
          })}
        </dl>
      )}

      {configured.length > 0 && (
        <dl className="summary-panel__configuration">
          {configured.map((row) => (
            <ValueRow key={row.label} label={row.label} value={<bdi>{row.value}</bdi>} />
          ))}
        </dl>
      )}

      {(controlPlane !== null || workers !== null) && (
        <ul className="summary-panel__status">
          {controlPlane !== null && (
            <StatusRow status="connected">
              {t("VmNodesSection.ControlPlaneConnected", { count: controlPlane })}
            </StatusRow>
          )}
          {workers !== null && (
            <StatusRow status="connected">{t("VmNodesSection.WorkerConnected", { count: workers })}</StatusRow>
          )}
        </ul>
      )}

      <section className="summary-panel__needs">
        <h3>{t("ModulesSummary.ResourcesNeeded")}</h3>
        <dl>
          <ValueRow label={t("ModulesSummary.Cpu")} value={cores(needed.cpu)} />
          <ValueRow label={t("ModulesSummary.Ram")} value={size(needed.memory_mb)} />
          <ValueRow label={t("ModulesSummary.Storage")} value={size(needed.storage_mb)} />
        </dl>
      </section>

      {failures.length > 0 && (
        <div role="alert">
          <ul className="summary-panel__status">
            {failures.map((text) => (
              <StatusRow key={text} status="failed">
                {errorText(text)}
              </StatusRow>
            ))}
          </ul>
        </div>
      )}
    </aside>
  );
}

// The panel as a step shows it, from the wizard's answers: machines from the
// Infrastructure step's rows there and on Configuration, the configured
// values on Configuration.
export function WizardSummaryPanel({
  step,
  stepData,
  connectivityError,
  resourcesError,
}: {
  step: "modules" | "infrastructure" | "configuration";
  stepData: StepData;
  connectivityError?: string | null;
  resourcesError?: string | null;
}) {
  const { modules, bundles_to_install } = stepData.modules;
  const { infrastructure, configuration } = stepData;
  return (
    <SummaryPanel
      modules={modules}
      selected={bundles_to_install}
      machines={
        step === "modules"
          ? undefined
          : { controlPlane: infrastructure.control_plane_nodes, workers: infrastructure.worker_nodes }
      }
      configuration={
        step === "configuration"
          ? {
              domain: configuration.domain.domain,
              adminEmail: configuration.admin.email,
              smtpHost: configuration.smtp.host,
            }
          : undefined
      }
      connectivityError={connectivityError}
      resourcesError={resourcesError}
    />
  );
}

// A step's content with the summary panel beside it.
export function WithSummary({ summary, children }: { summary: ReactNode; children: ReactNode }) {
  return (
    <div className="with-summary">
      <div className="with-summary__main">{children}</div>
      <div className="with-summary__side">{summary}</div>
    </div>
  );
}
