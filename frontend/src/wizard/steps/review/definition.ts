import { placeholderStep } from "../../StepPlaceholder";
import type { StepDefinition } from "../../stepDefinition";
import { noAnswers } from "../../stepData";

export const reviewStep: StepDefinition<"review"> = {
  id: "review",
  Component: placeholderStep("review"),
  defaults: noAnswers,
};
