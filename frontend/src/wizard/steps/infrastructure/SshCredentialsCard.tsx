import { useId } from "react";
import { useTranslation } from "react-i18next";

import { FilePathField } from "../../../kit/FilePathField";
import { TextField } from "../../../kit/TextField";
import { useErrorText } from "../../ErrorText";
import type { ErrorMap } from "../../stepData";
import type { InfrastructureData } from "./data";
import type { SshField } from "./useInfrastructureStep";

interface SshCredentialsCardProps {
  data: InfrastructureData;
  errors: ErrorMap;
  // The answer of the last key check of the key path field.
  keyCheckText: string | null;
  onField: (field: SshField, value: string) => void;
  onKeyPathLeft: (path: string) => void;
  onKeyPathPicked: (path: string) => void;
}

export function SshCredentialsCard({
  data,
  errors,
  keyCheckText,
  onField,
  onKeyPathLeft,
  onKeyPathPicked,
}: SshCredentialsCardProps) {
  const { t } = useTranslation();
  const errorText = useErrorText();
  const titleId = useId();
  return (
    <section className="card" aria-labelledby={titleId}>
      <header className="card__header">
        <h2 id={titleId}>{t("SshCredentials.Title")}</h2>
      </header>
      <div className="field-grid">
        <TextField
          label={t("SshCredentials.SshUserLabel")}
          placeholder={t("SshCredentials.SshUserPlaceholder")}
          hint={t("SshCredentials.SshUserHint")}
          autoComplete="off"
          spellCheck={false}
          value={data.ssh_user}
          error={errorText(errors["ssh.ssh_user"])}
          onValueChange={(value) => onField("ssh_user", value)}
        />
        <FilePathField
          label={t("SshCredentials.PrivateKeyPathLabel")}
          placeholder={t("SshCredentials.PrivateKeyPathPlaceholder")}
          autoComplete="off"
          spellCheck={false}
          value={data.ssh_private_key_path}
          // The key check's answer comes first: it is the newer word on the file.
          error={errorText(keyCheckText ?? errors["ssh.ssh_private_key_path"])}
          onValueChange={(value) => onField("ssh_private_key_path", value)}
          onBlur={(event) => onKeyPathLeft(event.target.value)}
          onPick={onKeyPathPicked}
        />
        <TextField
          label={t("SshCredentials.PrivateKeyPasswordLabel")}
          type="password"
          placeholder={t("SshCredentials.PrivateKeyPasswordPlaceholder")}
          hint={t("SshCredentials.PrivateKeyPasswordHint")}
          autoComplete="new-password"
          value={data.sshPrivateKeyPassword ?? ""}
          error={errorText(errors["ssh.sshPrivateKeyPassword"])}
          onValueChange={(value) => onField("sshPrivateKeyPassword", value)}
        />
        <TextField
          label={t("SshCredentials.SshPortLabel")}
          // Digits are asked for, but the text is kept as typed: a number
          // input would hand over an empty value for a text it cannot read,
          // and the port would silently become 22.
          inputMode="numeric"
          placeholder={t("SshCredentials.SshPortPlaceholder")}
          hint={t("SshCredentials.SshPortHint")}
          autoComplete="off"
          value={data.ssh_port ?? ""}
          error={errorText(errors["ssh.ssh_port"])}
          onValueChange={(value) => onField("ssh_port", value)}
        />
      </div>
    </section>
  );
}
