import { useId } from "react";
import { useTranslation } from "react-i18next";

import { MessageText } from "../../../kit/message";
import { moduleTotal } from "../../summary/moduleTotals";
import { useResourceText } from "../../summary/useResourceText";
import type { ModuleNode, ModuleResources } from "./data";
import type { CardLock } from "./selection";
import "./modules.css";

function Resources({ resources }: { resources: { cpu: number | null; memory_mb: number; storage_mb: number } }) {
  const { t } = useTranslation();
  const { cores, size } = useResourceText();
  return (
    <dl className="module-card__resources">
      <div>
        <dt>{t("ModulesSummary.Cpu")}</dt>
        <dd>{cores(resources.cpu ?? 0)}</dd>
      </div>
      <div>
        <dt>{t("ModulesSummary.Ram")}</dt>
        <dd>{size(resources.memory_mb)}</dd>
      </div>
      <div>
        <dt>{t("ModulesSummary.Storage")}</dt>
        <dd>{size(resources.storage_mb)}</dd>
      </div>
    </dl>
  );
}

function Badge({ lock }: { lock: CardLock }) {
  const { t } = useTranslation();
  switch (lock.kind) {
    case "system":
      return <span className="badge badge--required">{t("ModuleCard.Required")}</span>;
    case "installed":
      return <span className="badge badge--installed">{t("ModuleCard.AlreadyInstalled")}</span>;
    case "requiredFor":
      return (
        <span className="badge">
          <MessageText message={{ key: "ModuleCard.RequiredFor", values: { modules: lock.names } }} />
        </span>
      );
    case "free":
      return null;
  }
}

// One selectable line: the check box with the name, version, badge,
// resources and description, all of it one label so a click anywhere on it
// switches the module. The catalog's texts (in English, whatever the page's
// language) are isolated: a right-to-left page would otherwise move their
// punctuation to the wrong end.
function Choice({
  module,
  checked,
  disabled,
  resources,
  lock,
  onChange,
}: {
  module: ModuleNode;
  checked: boolean;
  disabled: boolean;
  resources: ModuleResources;
  lock?: CardLock;
  onChange: (on: boolean) => void;
}) {
  const nameId = useId();
  const descriptionId = useId();
  return (
    <label className={`module-choice${disabled ? " module-choice--locked" : ""}`}>
      <input
        type="checkbox"
        checked={checked}
        disabled={disabled}
        aria-labelledby={nameId}
        aria-describedby={module.description ? descriptionId : undefined}
        onChange={(event) => onChange(event.target.checked)}
      />
      <span className="module-choice__body">
        <span className="module-choice__title">
          <span className="module-choice__name" id={nameId}>
            <bdi>{module.name}</bdi>
          </span>
          <span className="module-choice__version">
            <bdi>{module.version}</bdi>
          </span>
          {lock && <Badge lock={lock} />}
        </span>
        <Resources resources={resources} />
        {module.description && (
          <span className="module-choice__description" id={descriptionId}>
            <bdi>{module.description}</bdi>
          </span>
        )}
      </span>
    </label>
  );
}

// A top-level module: locked cards cannot be switched; a selected module
// offers its children, each switched on its own.
export function ModuleCard({
  module,
  selection,
  selected,
  lock,
  onToggle,
  onToggleChild,
}: {
  module: ModuleNode;
  selection: readonly string[];
  selected: boolean;
  lock: CardLock;
  onToggle: (on: boolean) => void;
  onToggleChild: (childId: string, on: boolean) => void;
}) {
  const children = module.children ?? [];
  return (
    <article className={`module-card${selected ? " module-card--selected" : ""}`}>
      <Choice
        module={module}
        checked={selected}
        disabled={lock.kind !== "free"}
        resources={moduleTotal(module, selection)}
        lock={lock}
        onChange={onToggle}
      />
      {selected && children.length > 0 && (
        <ul className="module-card__children">
          {children.map((child) => (
            <li key={child.id}>
              <Choice
                module={child}
                checked={selection.includes(child.id)}
                disabled={false}
                resources={child.resources}
                onChange={(on) => onToggleChild(child.id, on)}
              />
            </li>
          ))}
        </ul>
      )}
    </article>
  );
}
