// The window shell's page interface. The shell injects `window.__ZILVO__` before any page
// script runs; outside the shell (a plain browser) it is missing and every call rejects.

export interface ZilvoWindowApi {
  center(): Promise<unknown>;
  hide(): Promise<unknown>;
  minimize(): Promise<unknown>;
  setBackgroundColor(r: number, g: number, b: number): Promise<unknown>;
  setFocus(): Promise<unknown>;
  setSize(width: number, height: number): Promise<unknown>;
  show(): Promise<unknown>;
  startDragging(): Promise<unknown>;
  toggleMaximize(): Promise<unknown>;
}

export interface ZilvoBridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => unknown>;
  window: ZilvoWindowApi;
}

declare global {
  interface Window {
    __ZILVO__?: ZilvoBridge;
  }
}

export const CORE_EVENT_NAME = "zilvo://core-event";
export const LOG_PREFIX = "[ZILVO desktop] ";

export function isDesktopShell(): boolean {
  return typeof window !== "undefined" && typeof window.__ZILVO__ === "object" && window.__ZILVO__ !== null;
}

function bridge(): ZilvoBridge {
  if (!isDesktopShell()) throw new Error("desktop_shell_unavailable");
  return window.__ZILVO__ as ZilvoBridge;
}

/** The text of a rejection: commands reject with their bare error string. */
export function errorText(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  if (reason && typeof reason === "object" && "message" in reason) return String((reason as { message: unknown }).message);
  return String(reason);
}

export function invokeCommand<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T> {
  try {
    return bridge().invoke(command, args ?? {}) as Promise<T>;
  } catch (error) {
    return Promise.reject(error);
  }
}

export type WindowOperation = keyof ZilvoWindowApi;

/** Runs one operation on the page's own window; the promise rejects when there is no shell. */
export function windowOperation(op: WindowOperation, ...args: number[]): Promise<unknown> {
  try {
    const api = bridge().window;
    const fn = api[op] as (...a: number[]) => Promise<unknown>;
    return Promise.resolve(fn.apply(api, args));
  } catch (error) {
    return Promise.reject(error);
  }
}

/** A window operation whose failure does not matter to the page. */
export function windowAction(op: WindowOperation, ...args: number[]): void {
  windowOperation(op, ...args).catch(() => undefined);
}

/** Calls `handler` with every core event until the returned function is called. */
export function subscribeCoreEvents(handler: (event: import("../types").CoreEvent) => void): () => void {
  if (!isDesktopShell()) return () => undefined;
  let cancelled = false;
  let unlisten: (() => unknown) | null = null;
  const removeQuietly = (fn: () => unknown) => {
    try {
      Promise.resolve(fn()).catch(() => undefined);
    } catch {
      // the listener is gone either way
    }
  };
  let pending: Promise<() => unknown>;
  try {
    pending = Promise.resolve(
      bridge().listen(CORE_EVENT_NAME, (payload) => {
        if (!cancelled) handler(payload as import("../types").CoreEvent);
      }),
    );
  } catch (error) {
    pending = Promise.reject(error);
  }
  pending.then(
    (remove) => {
      if (cancelled) removeQuietly(remove);
      else unlisten = remove;
    },
    (reason) => {
      console.warn("ZILVO core event bridge is not available yet.", reason);
    },
  );
  return () => {
    cancelled = true;
    if (unlisten) {
      const fn = unlisten;
      unlisten = null;
      removeQuietly(fn);
    }
  };
}
