import { useRef } from "react";
import { useTranslation } from "react-i18next";

import { Button } from "../../../kit/Button";
import type { StepProps } from "../../stepDefinition";
import { WithSummary, WizardSummaryPanel } from "../../summary/SummaryPanel";
import { ModuleCard } from "./ModuleCard";
import { allSelected, cardLock, clearAll, selectAll, toggleChild, toggleModule, topLevelSelection } from "./selection";

export function ModulesStep({ data, onChange, onImportConfig, stepData }: StepProps<"modules">) {
  const { t } = useTranslation();
  const picker = useRef<HTMLInputElement>(null);
  const { modules } = data;
  const selected = new Set(topLevelSelection(modules, data.bundles_to_install));
  const everything = modules.length > 0 && allSelected(modules, data.bundles_to_install);
  const setSelection = (selection: string[]) => onChange("bundles_to_install", selection);

  return (
    <WithSummary summary={<WizardSummaryPanel step="modules" stepData={stepData} />}>
      <header className="step-header step-header--with-action">
        <div>
          <h1>{t("ModulesStep.Title")}</h1>
          <p>{t("ModulesStep.Subtitle")}</p>
        </div>
        <Button onClick={() => picker.current?.click()}>{t("ModulesStep.ImportConfig")}</Button>
        <input
          ref={picker}
          type="file"
          accept=".yaml,.yml"
          hidden
          data-testid="import-config"
          onChange={(event) => {
            const files = Array.from(event.target.files ?? []);
            // The same file may be picked again after it was changed.
            event.target.value = "";
            if (files.length > 0) void onImportConfig(files);
          }}
        />
      </header>

      {modules.length === 0 ? (
        <p className="modules__load-error" role="alert">
          {t("ModulesStep.LoadModulesError")}
        </p>
      ) : (
        <>
          <label className="check modules__select-all">
            <input
              type="checkbox"
              checked={everything}
              onChange={(event) =>
                setSelection(event.target.checked ? selectAll(modules) : clearAll(modules, data.installed_modules))
              }
            />
            <span>{t("ModulesStep.SelectAll")}</span>
          </label>
          <ul className="module-cards">
            {modules.map((module) => (
              <li key={module.id}>
                <ModuleCard
                  module={module}
                  selection={data.bundles_to_install}
                  selected={selected.has(module.id)}
                  lock={cardLock(data, module)}
                  onToggle={(on) => setSelection(toggleModule(data, module.id, on))}
                  onToggleChild={(childId, on) => setSelection(toggleChild(data.bundles_to_install, childId, on))}
                />
              </li>
            ))}
          </ul>
        </>
      )}
    </WithSummary>
  );
}
