import { useLayoutEffect, useRef } from "react";

// Gives the copy the longest end of `text` that fits it, after an ellipsis;
// the whole text when it fits. Measured in the copy itself, so the font and
// the width are the real ones. (A text laid out right to left, cut by the
// engine's own ellipsis, would need no measuring, but WebKit draws that
// ellipsis partly outside the box.)
function fitEnd(copy: HTMLElement, text: string) {
  const fits = (shown: string) => {
    copy.textContent = shown;
    return copy.scrollWidth <= copy.clientWidth;
  };
  if (fits(text)) return;
  let kept = 0;
  let dropped = text.length;
  while (dropped - kept > 1) {
    const middle = Math.floor((kept + dropped) / 2);
    if (fits(`…${text.slice(text.length - middle)}`)) kept = middle;
    else dropped = middle;
  }
  copy.textContent = `…${text.slice(text.length - kept)}`;
}

// A copy of a text for the eye only, showing its end (a path's file name)
// when all of it does not fit; fitted again whenever its box changes size.
export function TextEnd({ text, className }: { text: string; className: string }) {
  const copy = useRef<HTMLSpanElement>(null);
  useLayoutEffect(() => {
    const element = copy.current;
    if (!element) return;
    fitEnd(element, text);
    // The unit tests' DOM has no layout, and no observer of it.
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => fitEnd(element, text));
    observer.observe(element);
    return () => observer.disconnect();
  }, [text]);
  return <span ref={copy} className={className} aria-hidden="true" />;
}
