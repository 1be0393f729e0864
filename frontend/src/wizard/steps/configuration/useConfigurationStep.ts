// The Configuration step's behaviour: editing the four sections, the domain
// check when its field loses focus, each section's Validate and the
// before-next check. When an earlier run exists the answers come from it
// and cannot be edited, but every check still runs on them.
import { useLayoutEffect, useRef, useState } from "react";

import type { ErrorMap } from "../../stepData";
import type { StepProps } from "../../stepDefinition";
import { useBeforeNext } from "../../useBeforeNext";
import { useCheckLifetime } from "../../useCheckLifetime";
import { useWizard } from "../../WizardContext";
import type { CertificateField } from "./certificateFields";
import type {
  AdminSection,
  CertificateMethod,
  CertificateSection,
  ConfigurationData,
  DomainSection,
  SmtpSection,
} from "./data";
import { certificateErrors, configurationErrors, prefixed, smtpErrors } from "./rules";
import { checkCertificate, checkDomain, checkSmtp } from "./serverChecks";
import type { SmtpField } from "./SmtpCard";

const isEmpty = (errors: ErrorMap) => Object.keys(errors).length === 0;

// Whether two states of a section hold the same answers, whatever their
// validated flags say.
function sameAnswers<Section extends { validated?: boolean }>(one: Section, other: Section): boolean {
  const keys = new Set([...Object.keys(one), ...Object.keys(other)]);
  keys.delete("validated");
  return [...keys].every((key) => one[key as keyof Section] === other[key as keyof Section]);
}

// The step's answers as they are now, for checks that end after further
// edits.
function useLatest(data: ConfigurationData) {
  const latest = useRef(data);
  useLayoutEffect(() => {
    latest.current = data;
  });
  return latest;
}

export function useConfigurationStep({ data, onChange }: StepProps<"configuration">) {
  const wizard = useWizard();
  const { clearStepError, setStepErrors, buildDocument, autoFilledWithMockData } = wizard;
  const readOnly = !wizard.firstTimeInstallation;
  const latest = useLatest(data);
  const checks = useCheckLifetime();

  // The answer of the check run when the domain field lost focus; it shows
  // in place of the stored error, and only the newest check's answer counts.
  const [domainBlurText, setDomainBlurText] = useState<string | null>(null);
  const [certificateBusy, setCertificateBusy] = useState(false);
  const [smtpBusy, setSmtpBusy] = useState(false);

  const discardDomainBlurCheck = () => {
    checks.discard();
    setDomainBlurText(null);
  };

  const onDomainField = (field: keyof DomainSection, value: string) => {
    if (field === "domain") discardDomainBlurCheck();
    onChange("domain", { ...latest.current.domain, [field]: value });
    clearStepError(`domain.${field}`);
  };

  const onDomainBlur = async () => {
    const counts = checks.begin();
    const domain = latest.current.domain.domain;
    if (domain.trim() === "") {
      setDomainBlurText(null);
      return;
    }
    const found = await checkDomain(domain);
    if (counts()) setDomainBlurText(found.domain ?? null);
  };

  const onCertificateField = (field: CertificateField | "dnsProvider", value: string) => {
    onChange("certificate", { ...latest.current.certificate, [field]: value, validated: false } as CertificateSection);
    clearStepError(`certificate.${field}`);
  };

  // The method's own error concerns the method checked, not the one chosen
  // now; the other fields' errors stay.
  const onMethod = (method: CertificateMethod) => {
    onChange("certificate", { ...latest.current.certificate, method, validated: false });
    clearStepError("certificate.method");
  };

  const onSmtpField = <Field extends SmtpField>(field: Field, value: SmtpSection[Field]) => {
    onChange("smtp", { ...latest.current.smtp, [field]: value, validated: false });
    clearStepError(`smtp.${field}`);
  };

  const onAdminField = (field: keyof AdminSection, value: string) => {
    onChange("admin", { ...latest.current.admin, [field]: value });
    clearStepError(`admin.${field}`);
  };

  // A certificate Validate ends here: its errors replace the step's, and the
  // section counts as verified when there are none, unless it was edited
  // while the check ran.
  const finishCertificateCheck = (found: ErrorMap, checked: CertificateSection) => {
    if (!checks.shown()) return;
    setStepErrors(prefixed("certificate", found));
    const current = latest.current.certificate;
    if (sameAnswers(current, checked)) onChange("certificate", { ...current, validated: isEmpty(found) });
  };

  const runCertificateCheck = async (checked: CertificateSection) => {
    const document = buildDocument();
    // No document: the wizard has moved to the answer that cannot be sent.
    if (!document) return;
    setCertificateBusy(true);
    try {
      finishCertificateCheck(await checkCertificate(document), checked);
    } finally {
      if (checks.shown()) setCertificateBusy(false);
    }
  };

  const validateDnsProvider = () => {
    const checked = latest.current.certificate;
    finishCertificateCheck(certificateErrors(checked), checked);
  };

  const validatePublicDomain = () => void runCertificateCheck(latest.current.certificate);

  const validateUpload = () => {
    const checked = latest.current.certificate;
    const local = certificateErrors(checked);
    if (isEmpty(local)) void runCertificateCheck(checked);
    else finishCertificateCheck(local, checked);
  };

  const validateSmtp = async () => {
    const checked = latest.current.smtp;
    const finish = (found: ErrorMap) => {
      if (!checks.shown()) return;
      setStepErrors(prefixed("smtp", found));
      const current = latest.current.smtp;
      if (sameAnswers(current, checked)) onChange("smtp", { ...current, validated: isEmpty(found) });
    };
    const local = smtpErrors(checked);
    if (!isEmpty(local)) {
      finish(local);
      return;
    }
    setSmtpBusy(true);
    try {
      finish(await checkSmtp(checked, autoFilledWithMockData));
    } finally {
      if (checks.shown()) setSmtpBusy(false);
    }
  };

  useBeforeNext(async () => {
    const answers = latest.current;
    const local = configurationErrors(answers);
    if (!isEmpty(local)) {
      setStepErrors(local);
      return false;
    }
    // Next's own domain check supersedes one started on focus loss.
    discardDomainBlurCheck();
    let certificateCheck: Promise<ErrorMap> = Promise.resolve({});
    // A DNS provider is never asked anything: its settings are checked
    // locally only.
    if (answers.certificate.method !== "automatic-dns") {
      const document = buildDocument();
      if (!document) return false;
      certificateCheck = checkCertificate(document);
    }
    const [domain, smtp, certificate] = await Promise.all([
      checkDomain(answers.domain.domain),
      checkSmtp(answers.smtp, autoFilledWithMockData),
      certificateCheck,
    ]);
    const found = { ...prefixed("domain", domain), ...prefixed("smtp", smtp), ...prefixed("certificate", certificate) };
    setStepErrors(found);
    return isEmpty(found);
  });

  return {
    readOnly,
    domainBlurText,
    certificateBusy,
    smtpBusy,
    onDomainField,
    onDomainBlur,
    onCertificateField,
    onMethod,
    onSmtpField,
    onAdminField,
    validateDnsProvider,
    validatePublicDomain,
    validateUpload,
    validateSmtp,
  };
}
