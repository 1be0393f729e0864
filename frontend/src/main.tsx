import { StrictMode } from "react";
import { createRoot } from "react-dom/client";

import { App } from "./App";
import { openUrl } from "./backEndCommands";
import { exposeForBrowserTests } from "./bridge";
import "./styles.css";

exposeForBrowserTests({ openUrl });

const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}
