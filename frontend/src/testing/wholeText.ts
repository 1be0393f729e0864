import type { MatcherFunction } from "@testing-library/react";

// Finds by its whole text an element whose outside text (a file's name, a
// version) lies in elements of its own (<bdi>): the innermost element that
// holds all of it.
export function wholeText(text: string): MatcherFunction {
  return (_, element) =>
    element !== null &&
    element.textContent === text &&
    !Array.from(element.children).some((child) => child.textContent === text);
}
