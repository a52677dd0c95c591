import { act, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useSteppedPulse } from "../../src/frame/useSteppedPulse";

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "performance"] });
});

afterEach(() => {
  vi.useRealTimers();
});

/** Renders the pulse with an `apply` that keeps the level it was last given. */
const pulse = (period: number, steps: number, delay: number, running: boolean) => {
  const shown = { current: undefined as number | null | undefined, calls: 0 };
  const apply = (level: number | null) => {
    shown.current = level;
    shown.calls++;
  };
  const hook = renderHook(({ on }) => useSteppedPulse(period, steps, delay, on, apply), { initialProps: { on: running } });
  return { shown, hook };
};

const levelsOver = async (shown: { current: number | null | undefined }, slots: number, slotMs: number) => {
  const seen: (number | null | undefined)[] = [];
  for (let i = 0; i < slots; ++i) {
    seen.push(shown.current);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(slotMs);
    });
  }
  return seen;
};

describe("stepped pulse", () => {
  it.each([
    // steps(3, jump-none) between 0 %, 50 % and 100 % of 3.5 s: six slots of 583 ms.
    [3500, 3, [0, 0.5, 1, 1, 0.5, 0, 0, 0.5]],
    // steps(4, jump-none) of 7 s: eight slots of 875 ms.
    [7000, 4, [0, 1 / 3, 2 / 3, 1, 1, 2 / 3, 1 / 3, 0, 0]],
  ])("a %i ms cycle in %i levels each way", async (period, steps, expected) => {
    const { shown } = pulse(period, steps, 0, true);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1);
    });
    const seen = await levelsOver(shown, expected.length, period / (2 * steps));
    seen.forEach((level, i) => expect(level).toBeCloseTo(expected[i]!, 5));
  });

  it("waits at the first level through its delay, applying each level once", async () => {
    const { shown } = pulse(6200, 4, 1700, true);
    expect(await levelsOver(shown, 3, 500)).toEqual([0, 0, 0]);
    expect(shown.calls).toBe(1);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(200 + 6200 / 8);
    });
    expect(shown.current).toBeCloseTo(1 / 3, 5);
    expect(shown.calls).toBe(2);
  });

  it("sets no timer while not running, and hands the element its own style back when stopped", async () => {
    const { shown, hook } = pulse(3500, 3, 0, false);
    expect(shown.calls).toBe(0);
    expect(vi.getTimerCount()).toBe(0);
    hook.rerender({ on: true });
    expect(shown.current).toBe(0);
    hook.rerender({ on: false });
    expect(shown.current).toBeNull();
    expect(vi.getTimerCount()).toBe(0);
  });
});
