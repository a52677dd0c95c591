import { useLayoutEffect, useRef } from "react";

/**
 * Text that changes while the screen rests (a countdown, a session figure), in a span of its
 * own. Each change puts in a new text node: React would edit the node it has in place, and
 * WebKit follows such an edit with some eight frames at the display's rate, each waking both
 * of the view's processes, where a new node costs the one repaint.
 */
export function LiveText({ text }: { text: string }) {
  const ref = useRef<HTMLSpanElement>(null);
  useLayoutEffect(() => {
    const span = ref.current;
    if (span && span.textContent !== text) span.replaceChildren(document.createTextNode(text));
  }, [text]);
  return <span ref={ref} />;
}
