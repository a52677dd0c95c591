import { useEffect, useState } from "react";

/**
 * The level (0 to 1) of an endless back-and-forth effect of `periodMs` a cycle that moves in
 * `steps` levels up over the first half and back down over the second, as
 * `steps(steps, jump-none)` between keyframes at 0 %, 50 % and 100 % would, after `delayMs`.
 * Driven by one timer per change of level: a CSS animation makes the web view draw a frame at
 * every display refresh for as long as it runs, even where nothing changes between its steps,
 * and under software rendering each of those frames costs processor time. Nothing runs while
 * `running` is false or the page is hidden; the level is then null (the element's own style).
 */
export function useSteppedPulse(periodMs: number, steps: number, delayMs: number, running: boolean): number | null {
  const [level, setLevel] = useState<number | null>(null);
  useEffect(() => {
    if (!running) {
      setLevel(null);
      return;
    }
    const slotMs = periodMs / (2 * steps);
    const origin = performance.now() + delayMs;
    let timer: number | undefined;
    const levelAt = (now: number) => {
      if (now < origin) return 0;
      const slot = Math.floor(((now - origin) % periodMs) / slotMs);
      return (slot < steps ? slot : 2 * steps - 1 - slot) / (steps - 1);
    };
    const tick = () => {
      window.clearTimeout(timer);
      if (document.visibilityState === "hidden") return;
      const now = performance.now();
      setLevel(levelAt(now));
      const next = now < origin ? origin : origin + (Math.floor((now - origin) / slotMs) + 1) * slotMs;
      timer = window.setTimeout(tick, Math.max(1, next - now));
    };
    tick();
    document.addEventListener("visibilitychange", tick);
    return () => {
      window.clearTimeout(timer);
      document.removeEventListener("visibilitychange", tick);
    };
  }, [periodMs, steps, delayMs, running]);
  return running ? level : null;
}
