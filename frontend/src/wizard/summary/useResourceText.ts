import { useMemo } from "react";
import { useTranslation } from "react-i18next";

import { formatSize, wholeCores } from "./moduleTotals";

// Cores as "n core(s)", rounded up; sizes as MB or GB; the numbers as the
// interface language writes them.
export function useResourceText() {
  const { t, i18n } = useTranslation();
  const language = i18n.language;
  return useMemo(
    () => ({
      cores: (cpu: number) => t("Common.Cores", { count: wholeCores(cpu) }),
      size: (megabytes: number) => formatSize(megabytes, language),
    }),
    [t, language],
  );
}
