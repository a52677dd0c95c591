import { act, render, screen } from "@testing-library/react";
import { Suspense, useState } from "react";
import { describe, expect, it } from "vitest";
import { deferred } from "../../src/frame/deferred";

function Counter({ label }: { label: string }) {
  const [count, setCount] = useState(0);
  return (
    <button type="button" onClick={() => setCount((c) => c + 1)}>
      {label} {count}
    </button>
  );
}

const later = () => {
  let resolve!: (value: typeof Counter) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<typeof Counter>((yes, no) => {
    resolve = yes;
    reject = no;
  });
  return { promise, resolve, reject };
};

describe("deferred components", () => {
  it("shows the fallback until the chunk is in, then the component, and renders at once afterwards", async () => {
    const chunk = later();
    const Lazy = deferred(() => chunk.promise);
    let view!: ReturnType<typeof render>;
    // A render that suspends is retried only from an awaited act.
    await act(async () => {
      view = render(
        <Suspense fallback={<p>loading</p>}>
          <Lazy label="a" />
        </Suspense>,
      );
    });
    expect(screen.getByText("loading")).toBeTruthy();
    await act(async () => chunk.resolve(Counter));
    act(() => screen.getByRole("button").click());
    expect(screen.getByRole("button").textContent).toBe("a 1");
    // Re-rendered with new props it is the same element: its state stays.
    view.rerender(
      <Suspense fallback={<p>loading</p>}>
        <Lazy label="b" />
      </Suspense>,
    );
    expect(screen.getByRole("button").textContent).toBe("b 1");
    view.unmount();
    render(
      <Suspense fallback={<p>loading</p>}>
        <Lazy label="c" />
      </Suspense>,
    );
    expect(screen.getByRole("button").textContent).toBe("c 0");
  });

  it("fetches a chunk once, and again after a failed fetch", async () => {
    const attempts = [later(), later()];
    let calls = 0;
    const Lazy = deferred(() => attempts[calls++].promise);
    const first = Lazy.preload();
    expect(Lazy.preload()).toBe(first);
    attempts[0].reject(new Error("offline"));
    await expect(first).rejects.toThrow("offline");
    const second = Lazy.preload();
    expect(calls).toBe(2);
    attempts[1].resolve(Counter);
    await expect(second).resolves.toBe(Counter);
  });
});
