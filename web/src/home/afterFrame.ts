import { useEffect, useState } from "react";

/**
 * `value` as it was one display frame ago. WebKit lays out a frame's changes from one root: two
 * changes in boxes apart from each other (the session strip and the route line) make it lay out
 * and repaint the whole page, one change only its own box. So the route line changes a frame
 * after the strip.
 */
export function useAfterFrame<T>(value: T): T {
  const [shown, setShown] = useState(value);
  useEffect(() => {
    const handle = requestAnimationFrame(() => setShown(value));
    return () => cancelAnimationFrame(handle);
  }, [value]);
  return shown;
}
