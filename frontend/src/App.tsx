import { UpdateNotice } from "./components/UpdateNotice";
import { NotificationProvider, NotificationViewport } from "./kit/notifications";
import type { SupportedLocale } from "./i18n";
import { LocaleProvider } from "./locale/LocaleProvider";
import { Wizard } from "./wizard/Wizard";

// The locale first (nothing shows before its texts are loaded), then the
// notifications, the update notice and the wizard.
export function App({ chooseLocale }: { chooseLocale?: () => Promise<SupportedLocale> }) {
  return (
    <LocaleProvider chooseLocale={chooseLocale}>
      <NotificationProvider>
        <NotificationViewport />
        <UpdateNotice />
        <Wizard />
      </NotificationProvider>
    </LocaleProvider>
  );
}
