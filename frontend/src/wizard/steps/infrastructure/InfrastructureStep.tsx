import { useTranslation } from "react-i18next";

import type { StepProps } from "../../stepDefinition";
import { WithSummary, WizardSummaryPanel } from "../../summary/SummaryPanel";
import { useResourceText } from "../../summary/useResourceText";
import { GROUP_MINIMUM } from "./machineChecks";
import { MachineGroupCard } from "./MachineGroupCard";
import { SshCredentialsCard } from "./SshCredentialsCard";
import { useInfrastructureStep } from "./useInfrastructureStep";
import "./infrastructure.css";

export function InfrastructureStep(props: StepProps<"infrastructure">) {
  const { data, errors, stepData } = props;
  const { t } = useTranslation();
  const { size } = useResourceText();
  const step = useInfrastructureStep(props);
  return (
    <WithSummary
      summary={
        <WizardSummaryPanel
          step="infrastructure"
          stepData={stepData}
          connectivityError={errors.vm_connectivity}
          resourcesError={errors.resources}
        />
      }
    >
      <header className="step-header">
        <h1>{t("InfrastructureStep.Title")}</h1>
        <p>{t("InfrastructureStep.Subtitle")}</p>
      </header>
      <div className="cards">
        <SshCredentialsCard
          data={data}
          errors={errors}
          keyCheckText={step.keyCheckText}
          onField={step.setSshField}
          onKeyPathLeft={(path) => void step.checkKeyPathField(path)}
          onKeyPathPicked={step.pickKeyPath}
        />
        <MachineGroupCard
          group="control_plane_nodes"
          rows={step.controlPlane}
          errors={errors}
          hint={t("ControlPlaneVms.Hint", { count: GROUP_MINIMUM.control_plane_nodes })}
          validating={step.validating.control_plane_nodes}
          onValidate={() => void step.validateGroup("control_plane_nodes")}
          onAddress={(index, hostname) => step.setRowAddress("control_plane_nodes", index, hostname)}
        />
        <MachineGroupCard
          group="worker_nodes"
          rows={step.workers}
          errors={errors}
          hint={t("WorkerVms.Hint", {
            count: GROUP_MINIMUM.worker_nodes,
            cpu: step.needed.cpu,
            memory: size(step.needed.memory_mb),
            storage: size(step.needed.storage_mb),
          })}
          validating={step.validating.worker_nodes}
          onValidate={() => void step.validateGroup("worker_nodes")}
          onAddress={(index, hostname) => step.setRowAddress("worker_nodes", index, hostname)}
          onAdd={step.addWorker}
          onDelete={step.removeWorker}
        />
      </div>
    </WithSummary>
  );
}
