import { useEffect } from "react";

/**
 * Runs an endless back-and-forth effect of `periodMs` a cycle that moves in `steps` levels up
 * over the first half and back down over the second, as `steps(steps, jump-none)` between
 * keyframes at 0 %, 50 % and 100 % would, after `delayMs`. `apply` gets each level (0 to 1) as
 * it comes, and null once the effect stops (the element's own style then stands); it writes the
 * level to the elements itself and must keep its identity between renders.
 *
 * Driven by one timer per change of level: a CSS animation makes the web view draw a frame at
 * every display refresh for as long as it runs, even where nothing changes between its steps,
 * and under software rendering each of those frames costs processor time. A step does not go
 * through React either: a render of the component for it costs more in the script interpreter
 * than the step's repaint. Nothing runs while `running` is false or the page is hidden.
 */
export function useSteppedPulse(
  periodMs: number,
  steps: number,
  delayMs: number,
  running: boolean,
  apply: (level: number | null) => void,
): void {
  useEffect(() => {
    if (!running) return;
    const slotMs = periodMs / (2 * steps);
    const origin = performance.now() + delayMs;
    let timer: number | undefined;
    let shown: number | null = null;
    const levelAt = (now: number) => {
      if (now < origin) return 0;
      const slot = Math.floor(((now - origin) % periodMs) / slotMs);
      return (slot < steps ? slot : 2 * steps - 1 - slot) / (steps - 1);
    };
    const tick = () => {
      window.clearTimeout(timer);
      if (document.visibilityState === "hidden") return;
      const now = performance.now();
      const level = levelAt(now);
      if (level !== shown) apply((shown = level));
      const next = now < origin ? origin : origin + (Math.floor((now - origin) / slotMs) + 1) * slotMs;
      timer = window.setTimeout(tick, Math.max(1, next - now));
    };
    tick();
    document.addEventListener("visibilitychange", tick);
    return () => {
      window.clearTimeout(timer);
      document.removeEventListener("visibilitychange", tick);
      apply(null);
    };
  }, [periodMs, steps, delayMs, running, apply]);
}
