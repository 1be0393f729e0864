// When the answer of an asynchronous check still counts. A check's answer
// may arrive after the operator has left the view, or after the field was
// edited or checked again; such an answer is about something no longer
// shown and must not overwrite what is.
import { useEffect, useRef, useState } from "react";

// Tells, once a call's answer is in, whether that answer still counts.
export type AnswerCounts = () => boolean;

export interface CheckLifetime {
  // Whether the view is still shown.
  shown: () => boolean;
  // A call that supersedes those under way: its answer counts while the
  // view is shown and no call has begun, nor been discarded, since.
  begin: () => AnswerCounts;
  // A call beside those under way (several parts of one check): its answer
  // counts while the view is shown and until the next begin or discard.
  join: () => AnswerCounts;
  // The calls under way count no more (their question was edited away).
  discard: () => void;
}

// One lifetime a sequence of calls; the object is the same on every render.
export function useCheckLifetime(): CheckLifetime {
  const shown = useRef(true);
  const calls = useRef(0);
  useEffect(() => {
    shown.current = true;
    return () => {
      shown.current = false;
    };
  }, []);
  const [lifetime] = useState<CheckLifetime>(() => {
    const join = () => {
      const call = calls.current;
      return () => shown.current && call === calls.current;
    };
    return {
      shown: () => shown.current,
      begin: () => {
        calls.current += 1;
        return join();
      },
      join,
      discard: () => {
        calls.current += 1;
      },
    };
  });
  return lifetime;
}
