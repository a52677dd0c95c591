import { act, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useSteppedPulse } from "../../src/frame/useSteppedPulse";

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "performance"] });
});

afterEach(() => {
  vi.useRealTimers();
});

const levelsOver = async (result: { current: number | null }, slots: number, slotMs: number) => {
  const seen: (number | null)[] = [];
  for (let i = 0; i < slots; ++i) {
    seen.push(result.current);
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
    const { result } = renderHook(() => useSteppedPulse(period, steps, 0, true));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1);
    });
    const seen = await levelsOver(result, expected.length, period / (2 * steps));
    seen.forEach((level, i) => expect(level).toBeCloseTo(expected[i]!, 5));
  });

  it("waits at the first level through its delay", async () => {
    const { result } = renderHook(() => useSteppedPulse(6200, 4, 1700, true));
    expect(await levelsOver(result, 3, 500)).toEqual([0, 0, 0]);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(200 + 6200 / 8);
    });
    expect(result.current).toBeCloseTo(1 / 3, 5);
  });

  it("is null and sets no timer while not running", () => {
    const { result } = renderHook(() => useSteppedPulse(3500, 3, 0, false));
    expect(result.current).toBeNull();
    expect(vi.getTimerCount()).toBe(0);
  });
});
