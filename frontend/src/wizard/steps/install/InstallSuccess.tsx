// The end of a completed installation: where the platform runs and how the
// administrator gets in.
import { useTranslation } from "react-i18next";

import { OutsideLink } from "../../../components/OutsideLink";
import { StatusIcon } from "../../../kit/StatusRow";
import { TextWithParts } from "../../../kit/TextWithParts";

const HOST_NAME =
  /^(?=.{1,253}$)[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?(?:\.[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*$/;

// The platform's address for the system browser; only a plain host name
// becomes one, anything else the operator typed stays text.
export function platformAddress(domain: string): string | null {
  return HOST_NAME.test(domain) ? `https://${domain}` : null;
}

function DomainLink({ domain }: { domain: string }) {
  const address = platformAddress(domain);
  if (!address) return <bdi className="install-success__domain">{domain}</bdi>;
  return (
    <bdi>
      <OutsideLink className="install-success__domain" href={address}>
        {domain}
      </OutsideLink>
    </bdi>
  );
}

export function InstallSuccess({ domain, adminEmail }: { domain: string; adminEmail: string }) {
  const { t } = useTranslation();
  const shownDomain = domain.trim();
  const email = adminEmail.trim();
  return (
    <div className="install-success">
      <span className="install-success__mark">
        <StatusIcon status="connected" />
      </span>
      <h1>{t("InstallSuccess.Title")}</h1>
      {shownDomain !== "" && (
        <p>
          <TextWithParts i18nKey="InstallSuccess.RunningAt" parts={{ link: <DomainLink domain={shownDomain} /> }} />
        </p>
      )}
      <p>
        <TextWithParts
          i18nKey="InstallSuccess.ActivationHint"
          parts={{
            email: <strong>{email !== "" ? <bdi>{email}</bdi> : t("InstallStep.AdminEmailFallback")}</strong>,
          }}
        />
      </p>
      {shownDomain !== "" && (
        <p>
          <TextWithParts i18nKey="InstallSuccess.SignInHere" parts={{ link: <DomainLink domain={shownDomain} /> }} />
        </p>
      )}
    </div>
  );
}
