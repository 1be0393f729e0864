import { StrictMode } from "react";
import { createRoot } from "react-dom/client";

import { App } from "./App";
import { exposeForBrowserTests } from "./bridge";
import { createI18n } from "./i18n";
import "./styles.css";

exposeForBrowserTests();

const root = document.getElementById("root");
if (root) {
  const i18n = await createI18n("en");
  document.documentElement.lang = i18n.language;
  document.documentElement.dir = i18n.dir(i18n.language);
  createRoot(root).render(
    <StrictMode>
      <App i18n={i18n} />
    </StrictMode>,
  );
}
