import type { Page } from "playwright-core";

export interface Scenario {
  /**
   * Command name to its answer; `{ __reject: text }` rejects, `{ __delay: ms, value }` answers late,
   * `{ __each: [answers] }` is consumed one answer per call, the last one repeating.
   */
  commands: Record<string, unknown>;
  /** desktop_auth answers per action; a list is consumed one answer per call, the last one repeating. */
  auth?: Record<string, unknown>;
}

export interface FakeCall {
  command: string;
  args: Record<string, unknown>;
  /** Asked once the page's root element held something the app rendered. */
  rendered: boolean;
}

// Runs inside the page before any of its scripts: a scripted stand-in for the shell bridge.
function installFake(scenario: Scenario) {
  const calls: FakeCall[] = [];
  const windowCalls: { op: string; args: unknown[] }[] = [];
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const clone = (v: unknown) => (v === undefined ? null : JSON.parse(JSON.stringify(v)));
  const settle = (reply: unknown): Promise<unknown> => {
    if (reply && typeof reply === "object" && "__reject" in reply) return Promise.reject((reply as { __reject: string }).__reject);
    if (reply && typeof reply === "object" && "__delay" in reply) {
      const { __delay, value } = reply as { __delay: number; value: unknown };
      return new Promise((resolve) => setTimeout(() => resolve(clone(value)), __delay));
    }
    if (reply && typeof reply === "object" && "__never" in reply) return new Promise(() => undefined);
    return Promise.resolve(clone(reply));
  };
  const answer = (command: string, args: Record<string, unknown>) => {
    if (command === "desktop_auth") {
      const action = String((args.input as { action?: string } | undefined)?.action);
      const entry = scenario.auth?.[action];
      if (Array.isArray(entry)) return settle(entry.length > 1 ? entry.shift() : entry[0]);
      if (entry === undefined) return Promise.resolve({ status: "cancelled" });
      return settle(entry);
    }
    if (!(command in scenario.commands)) return Promise.reject(`unscripted ${command}`);
    const reply = scenario.commands[command];
    if (reply && typeof reply === "object" && "__each" in reply) {
      const each = (reply as { __each: unknown[] }).__each;
      return settle(each.length > 1 ? each.shift() : each[0]);
    }
    return settle(reply);
  };
  const op = (name: string) => (...args: unknown[]) => {
    windowCalls.push({ op: name, args });
    return Promise.resolve(null);
  };
  (window as unknown as { __ZILVO__: unknown }).__ZILVO__ = {
    invoke(command: string, args: Record<string, unknown> = {}) {
      calls.push({ command, args: clone(args), rendered: Boolean(document.getElementById("root")?.hasChildNodes()) });
      return answer(command, args);
    },
    listen(event: string, handler: (payload: unknown) => void) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event)!.add(handler);
      return Promise.resolve(() => listeners.get(event)!.delete(handler));
    },
    window: Object.fromEntries(
      ["center", "hide", "minimize", "setBackgroundColor", "setFocus", "setSize", "show", "startDragging", "toggleMaximize"].map((n) => [n, op(n)]),
    ),
  };
  (window as unknown as { __zilvoFake: unknown }).__zilvoFake = {
    calls,
    windowCalls,
    emit(event: string, payload: unknown) {
      for (const handler of listeners.get(event) ?? []) handler(payload);
    },
    set(command: string, value: unknown) {
      scenario.commands[command] = value;
    },
    setAuth(action: string, value: unknown) {
      scenario.auth = { ...(scenario.auth ?? {}), [action]: value };
    },
  };
}

export async function injectFakeBridge(page: Page, scenario: Scenario) {
  await page.addInitScript({ content: `(${installFake.toString()})(${JSON.stringify(scenario)});` });
}

export const fakeCalls = (page: Page) => page.evaluate(() => (window as unknown as { __zilvoFake: { calls: FakeCall[] } }).__zilvoFake.calls);

export const emitCoreEvent = (page: Page, payload: unknown) =>
  page.evaluate((p) => (window as unknown as { __zilvoFake: { emit(e: string, p: unknown): void } }).__zilvoFake.emit("zilvo://core-event", p), payload);

export const setAnswer = (page: Page, command: string, value: unknown) =>
  page.evaluate(([c, v]) => (window as unknown as { __zilvoFake: { set(c: string, v: unknown): void } }).__zilvoFake.set(c as string, v), [command, value]);
