import { useTranslation } from "react-i18next";

import { useErrorText } from "../../ErrorText";
import type { StepProps } from "../../stepDefinition";
import { WithSummary, WizardSummaryPanel } from "../../summary/SummaryPanel";
import { AdminAccountCard } from "./AdminAccountCard";
import { CertificateMethodCard } from "./CertificateMethodCard";
import { DeploymentDomainCard } from "./DeploymentDomainCard";
import { DnsProviderCard } from "./DnsProviderCard";
import { PublicDomainCheckCard } from "./PublicDomainCheckCard";
import { SmtpCard } from "./SmtpCard";
import { UploadCertificateCard } from "./UploadCertificateCard";
import { useConfigurationStep } from "./useConfigurationStep";
import "./ConfigurationStep.css";

export function ConfigurationStep(props: StepProps<"configuration">) {
  const { data, errors, stepData } = props;
  const { t } = useTranslation();
  const errorText = useErrorText();
  const step = useConfigurationStep(props);
  const shownError = (key: string) => errorText(errors[key]);
  const { certificate } = data;
  const certificateFieldError = (field: string) => shownError(`certificate.${field}`);
  return (
    <WithSummary summary={<WizardSummaryPanel step="configuration" stepData={stepData} />}>
      <header className="step-header">
        <h1>{t("ConfigurationStep.Title")}</h1>
        <p>{t("ConfigurationStep.Subtitle")}</p>
      </header>
      <div className="step-cards">
        <DeploymentDomainCard
          domain={data.domain}
          domainError={step.domainBlurText !== null ? errorText(step.domainBlurText) : shownError("domain.domain")}
          noticeEmailError={shownError("domain.noticeEmail")}
          readOnly={step.readOnly}
          onField={step.onDomainField}
          onDomainBlur={() => void step.onDomainBlur()}
        />
        <CertificateMethodCard method={certificate.method} readOnly={step.readOnly} onMethod={step.onMethod} />
        {certificate.method === "automatic-dns" && (
          <DnsProviderCard
            certificate={certificate}
            fieldError={certificateFieldError}
            readOnly={step.readOnly}
            onField={step.onCertificateField}
            onValidate={step.validateDnsProvider}
          />
        )}
        {certificate.method === "automatic-http" && (
          <PublicDomainCheckCard
            validated={certificate.validated === true}
            busy={step.certificateBusy}
            methodError={certificateFieldError("method")}
            onValidate={step.validatePublicDomain}
          />
        )}
        {certificate.method === "manual" && (
          <UploadCertificateCard
            certificate={certificate}
            fieldError={certificateFieldError}
            busy={step.certificateBusy}
            readOnly={step.readOnly}
            onField={step.onCertificateField}
            onValidate={step.validateUpload}
          />
        )}
        <SmtpCard
          smtp={data.smtp}
          fieldError={(field) => shownError(`smtp.${field}`)}
          busy={step.smtpBusy}
          readOnly={step.readOnly}
          onField={step.onSmtpField}
          onValidate={() => void step.validateSmtp()}
        />
        <AdminAccountCard
          admin={data.admin}
          fieldError={(field) => shownError(`admin.${field}`)}
          readOnly={step.readOnly}
          onField={step.onAdminField}
        />
      </div>
    </WithSummary>
  );
}
