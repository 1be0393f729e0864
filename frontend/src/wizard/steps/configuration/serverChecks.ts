// The Configuration step's three back-end checks. Each answers the errors
// it found, keyed by field of its section, and never throws.
import { validateCertManagerData, validateDeploymentDomain, validateSmtpClientValues } from "../../../backEndCommands";
import type { ConfigDocument } from "../../../document/configDocument";
import type { ErrorMap } from "../../stepData";
import type { SmtpSection } from "./data";
import { certificateCheckErrors, domainCheckErrors, outcomeOf, smtpCheckErrors } from "./serverAnswers";

// The domain as typed; the check gets it trimmed.
export async function checkDomain(domain: string): Promise<ErrorMap> {
  return domainCheckErrors(await outcomeOf(validateDeploymentDomain(domain.trim())));
}

// The whole SMTP section goes, the form's own fields included: the back end
// reads what it knows and ignores the rest.
export async function checkSmtp(smtp: SmtpSection, autoFilledWithMockData: boolean): Promise<ErrorMap> {
  return smtpCheckErrors(await outcomeOf(validateSmtpClientValues(smtp, autoFilledWithMockData)));
}

export async function checkCertificate(config: ConfigDocument): Promise<ErrorMap> {
  return certificateCheckErrors(await outcomeOf(validateCertManagerData(config)));
}
