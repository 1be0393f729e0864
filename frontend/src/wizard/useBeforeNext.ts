import { useEffect, useLayoutEffect, useRef } from "react";

import { useWizard, type BeforeNextCheck } from "./WizardContext";

// Registers the step's before-next check while the step is shown: Next then
// runs it (with the step's newest answers) instead of the step's validator,
// and advances only when it answers true.
export function useBeforeNext(check: BeforeNextCheck): void {
  const { registerBeforeNext } = useWizard();
  const latest = useRef(check);
  useLayoutEffect(() => {
    latest.current = check;
  });
  useEffect(() => {
    registerBeforeNext(() => latest.current());
    return () => registerBeforeNext(null);
  }, [registerBeforeNext]);
}
