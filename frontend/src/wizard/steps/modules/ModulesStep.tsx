import type { StepProps } from "../../stepDefinition";
import { StepPlaceholder } from "../../StepPlaceholder";

// The catalog's modules by name for now; the cards, the selection and the
// import button come with the step's own content.
export function ModulesStep({ data }: StepProps<"modules">) {
  return (
    <>
      <StepPlaceholder id="modules" />
      <ul className="module-names">
        {data.modules.map((module) => (
          <li key={module.id}>{module.name}</li>
        ))}
      </ul>
    </>
  );
}
