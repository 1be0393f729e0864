import type { i18n } from "i18next";
import { I18nextProvider } from "react-i18next";

import { WizardLayout } from "./components/WizardLayout";

export function App({ i18n }: { i18n: i18n }) {
  return (
    <I18nextProvider i18n={i18n}>
      <WizardLayout />
    </I18nextProvider>
  );
}
