import type { StepDefinition } from "../../stepDefinition";
import { noAnswers } from "../../stepData";
import { ReviewStep } from "./ReviewStep";

export const reviewStep: StepDefinition<"review"> = {
  id: "review",
  Component: ReviewStep,
  defaults: noAnswers,
};
