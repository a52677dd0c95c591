import { useLayoutEffect, useRef } from "react";

/**
 * Puts `text` into `element` as a new text node. React would edit the node it has in place, and
 * WebKit follows such an edit with some eight frames at the display's rate, each waking both of
 * the view's processes, where a new node costs the one repaint.
 */
export function replaceText(element: Element, text: string) {
  if (element.textContent !== text) element.replaceChildren(document.createTextNode(text));
}

/** Text that changes while the screen rests (a session figure, the route line), in a span of its own. */
export function LiveText({ text }: { text: string }) {
  const ref = useRef<HTMLSpanElement>(null);
  useLayoutEffect(() => {
    if (ref.current) replaceText(ref.current, text);
  }, [text]);
  return <span ref={ref} />;
}
