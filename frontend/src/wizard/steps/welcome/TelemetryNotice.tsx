import { useTranslation } from "react-i18next";

import { Modal } from "../../../kit/Modal";

const ITEMS = [
  "TelemetryAgreement.ItemInstallAttempts",
  "TelemetryAgreement.ItemModules",
  "TelemetryAgreement.ItemDeploymentConfig",
  "TelemetryAgreement.ItemDeploymentSize",
  "TelemetryAgreement.ItemEnvironment",
  "TelemetryAgreement.ItemDeploymentId",
] as const;

// What the telemetry holds and what it is used for.
export function TelemetryNotice({ onClose }: { onClose: () => void }) {
  const { t } = useTranslation();
  return (
    <Modal title={t("TelemetryAgreement.Title")} onClose={onClose}>
      <p>{t("TelemetryAgreement.Intro")}</p>
      <h3>{t("TelemetryAgreement.IncludesHeading")}</h3>
      <ul>
        {ITEMS.map((key) => (
          <li key={key}>{t(key)}</li>
        ))}
      </ul>
      <p>{t("TelemetryAgreement.Details")}</p>
    </Modal>
  );
}
