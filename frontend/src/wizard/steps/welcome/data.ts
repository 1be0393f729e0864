export interface WelcomeData {
  termsAccepted: boolean;
  telemetryEnabled: boolean;
}

export function welcomeDefaults(): WelcomeData {
  return { termsAccepted: false, telemetryEnabled: false };
}
