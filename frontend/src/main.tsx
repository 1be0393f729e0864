import { StrictMode } from "react";
import { createRoot } from "react-dom/client";

import { App } from "./App";
import { exposeForBrowserTests } from "./bridge";
import "./styles.css";

exposeForBrowserTests();

const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}
