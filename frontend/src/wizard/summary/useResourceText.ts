import { useMemo } from "react";
import { useTranslation } from "react-i18next";

import { formatSize, wholeCores } from "./moduleTotals";

// Cores as "n core(s)", rounded up; sizes as MB or GB.
export function useResourceText() {
  const { t } = useTranslation();
  return useMemo(
    () => ({
      cores: (cpu: number) => t("Common.Cores", { count: wholeCores(cpu) }),
      size: formatSize,
    }),
    [t],
  );
}
