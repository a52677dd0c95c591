import { vi } from "vitest";
import type { ZilvoBridge } from "../../src/bridge/shell";

export type Handler = (args: Record<string, unknown>) => unknown;

/** A scripted stand-in for the shell bridge: each command answers through its handler. */
export function installFakeShell(handlers: Record<string, Handler> = {}) {
  const calls: { command: string; args: Record<string, unknown> }[] = [];
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const invoke = vi.fn(async (command: string, args: Record<string, unknown> = {}) => {
    calls.push({ command, args });
    const handler = handlers[command];
    if (!handler) throw `unscripted command ${command}`;
    return handler(args);
  });
  const windowOps = {
    center: vi.fn(async () => null),
    hide: vi.fn(async () => null),
    minimize: vi.fn(async () => null),
    setBackgroundColor: vi.fn(async (_r: number, _g: number, _b: number) => null),
    setFocus: vi.fn(async () => null),
    setSize: vi.fn(async (_w: number, _h: number) => null),
    show: vi.fn(async () => null),
    startDragging: vi.fn(async () => null),
    toggleMaximize: vi.fn(async () => null),
  };
  const bridge: ZilvoBridge = {
    invoke,
    listen: vi.fn(async (event: string, handler: (payload: unknown) => void) => {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event)!.add(handler);
      return () => listeners.get(event)!.delete(handler);
    }),
    window: windowOps,
  };
  window.__ZILVO__ = bridge;
  return {
    bridge,
    calls,
    handlers,
    windowOps,
    commandsCalled: (name: string) => calls.filter((c) => c.command === name),
    emit(event: string, payload: unknown) {
      for (const h of listeners.get(event) ?? []) h(payload);
    },
    listenerCount: (event: string) => listeners.get(event)?.size ?? 0,
  };
}

/** A promise with its resolve and reject handed out, for answers that come late. */
export function deferred<T = unknown>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export const flush = () => new Promise((r) => setTimeout(r, 0));
