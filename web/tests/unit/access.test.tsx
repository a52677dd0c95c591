import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AccessScreen } from "../../src/access/AccessScreen";
import type { AuthResponse } from "../../src/types";
import { deferred, installFakeShell } from "./fakeShell";

// Panels swap at once here; the cross-fade itself is checked in the browser.
vi.mock("motion/react", async (importOriginal) => ({
  ...(await importOriginal<typeof import("motion/react")>()),
  AnimatePresence: ({ children }: { children: React.ReactNode }) => <>{children}</>,
}));

const profile = { user: { displayName: "Оля" } };
const request = (over: Partial<AuthResponse> = {}): AuthResponse => ({
  status: "pending",
  selector: "sel",
  secret: "sec",
  telegramUrl: "https://t.me/zilvo_vpn_bot?start=abc",
  websiteUrl: "https://zilvo.example/login?r=abc",
  expiresAt: new Date(Date.now() + 120_000).toISOString(),
  pollAfterMs: 1500,
  ...over,
});

type Answer = AuthResponse | (() => unknown);

/** desktop_auth answers per action, consumed in order; the last one repeats. */
function authShell(script: Record<string, Answer[]>, extra: Record<string, () => unknown> = {}) {
  return installFakeShell({
    desktop_auth: ({ input }) => {
      const action = (input as { action: string }).action;
      const list = script[action] ?? [{ status: "cancelled" }];
      const next = list.length > 1 ? list.shift()! : list[0];
      return typeof next === "function" ? next() : next;
    },
    open_external_url: () => null,
    ...extra,
  });
}

const advance = async (ms: number) => {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
};

const actions = (shell: ReturnType<typeof installFakeShell>) =>
  shell.commandsCalled("desktop_auth").map((c) => (c.args.input as { action: string }).action);

let onReady: ReturnType<typeof vi.fn<(profile: unknown) => void>>;
let onFinished: ReturnType<typeof vi.fn<() => void>>;

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "performance", "Date", "requestAnimationFrame", "cancelAnimationFrame"] });
  onReady = vi.fn();
  onFinished = vi.fn();
});

afterEach(() => {
  vi.useRealTimers();
});

const mount = async () => {
  render(<AccessScreen onReady={onReady} onFinished={onFinished} />);
  await advance(0);
};

describe("QR sign-in", () => {
  it("pauses for 30 s when start is rate limited without retryAfter, counting down", async () => {
    const shell = authShell({ start: [{ status: "rate_limited" }] });
    await mount();
    expect(screen.getByRole("alert").textContent).toBe("Попробуйте снова через 30 сек.");
    expect((screen.getByRole("button", { name: /Войти через Telegram/ }) as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByRole("button", { name: /Обновить QR/ }) as HTMLButtonElement).disabled).toBe(true);
    await advance(1000);
    expect(screen.getByRole("alert").textContent).toBe("Попробуйте снова через 29 сек.");
    await advance(29_000);
    expect(screen.queryByRole("alert")).toBeNull();
    expect(actions(shell)).toEqual(["start"]);
  });

  it("polls pending, opened and authenticated, then hands over at 2150 ms and finishes at 2600 ms", async () => {
    const shell = authShell({ start: [request()], status: [{ status: "pending" }, { status: "opened" }, { status: "authenticated", profile }] });
    await mount();
    await advance(1500);
    expect(actions(shell)).toEqual(["start", "status"]);
    await advance(1500);
    expect(screen.getByRole("status").textContent).toContain("Подтвердите вход в Telegram");
    await advance(1500);
    expect(screen.getByRole("status", { name: "Вход подтверждён" })).toBeTruthy();
    expect(screen.getByRole("heading", { name: "С возвращением, Оля!" })).toBeTruthy();
    await advance(2149);
    expect(onReady).not.toHaveBeenCalled();
    await advance(1);
    expect(onReady).toHaveBeenCalledWith(profile);
    expect(onFinished).not.toHaveBeenCalled();
    await advance(450);
    expect(onFinished).toHaveBeenCalledOnce();
    await advance(10_000);
    expect(actions(shell)).toEqual(["start", "status", "status", "status"]);
  });

  it.each([
    [{ status: "expired" }, "Срок действия QR истёк. Обновите код."],
    [{ status: "revoked" }, "Вход отменён. Создайте новый запрос."],
    [{ status: "authenticated" }, "Сервис входа временно недоступен. Попробуйте ещё раз."],
    [{ status: "device_limit" }, "Достигнут лимит устройств. Освободите место в личном кабинете."],
  ])("a final status %j stops polling with %s", async (reply, text) => {
    const shell = authShell({ start: [request()], status: [reply as AuthResponse] });
    await mount();
    await advance(1500);
    expect(screen.getByRole("alert").textContent).toContain(text);
    await advance(20_000);
    expect(actions(shell).filter((a) => a === "status")).toHaveLength(1);
  });

  it("shows the refresh button once the QR expired and starts anew from it", async () => {
    const shell = authShell({ start: [request(), request({ selector: "sel2" })], status: [{ status: "expired" }] });
    await mount();
    await advance(1500);
    fireEvent.click(screen.getByRole("button", { name: /Обновить QR/ }));
    await advance(0);
    expect(actions(shell)).toEqual(["start", "status", "cancel", "start"]);
  });

  it("a reset stops the countdown, and a failed new request leaves the refresh button", async () => {
    const shell = authShell({
      start: [
        request(),
        () => {
          throw "network_error";
        },
        request({ selector: "s3" }),
      ],
    });
    await mount();
    expect(screen.getByText(/QR действует ещё 2:00/)).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: /Войти через Telegram/ }));
    await advance(0);
    fireEvent.click(screen.getByRole("button", { name: "Отменить" }));
    await advance(0);
    expect(screen.getByRole("alert").textContent).toContain("Нет соединения.");
    await advance(3000);
    expect(screen.queryByText(/QR действует ещё/)).toBeNull();
    const refresh = screen.getByRole("button", { name: /Обновить QR/ }) as HTMLButtonElement;
    expect(refresh.disabled).toBe(false);
    fireEvent.click(refresh);
    await advance(0);
    expect(document.querySelector(".access-qr-image")).not.toBeNull();
    expect(screen.getByText(/QR действует ещё 1:57/)).toBeTruthy();
    expect(actions(shell)).toEqual(["start", "cancel", "start", "start"]);
  });

  it("stops the countdown while the page is hidden and shows the current one once it is visible", async () => {
    authShell({ start: [request({ pollAfterMs: 60_000 })] });
    let visibility: DocumentVisibilityState = "visible";
    const spy = vi.spyOn(document, "visibilityState", "get").mockImplementation(() => visibility);
    try {
      await mount();
      expect(screen.getByText(/QR действует ещё 2:00/)).toBeTruthy();
      const shownTimers = vi.getTimerCount();
      visibility = "hidden";
      await act(async () => {
        document.dispatchEvent(new Event("visibilitychange"));
      });
      // The countdown's timer and the corners' are gone; the status poll goes on.
      expect(vi.getTimerCount()).toBe(shownTimers - 2);
      await advance(5000);
      expect(screen.getByText(/QR действует ещё 2:00/)).toBeTruthy();
      visibility = "visible";
      await act(async () => {
        document.dispatchEvent(new Event("visibilitychange"));
      });
      expect(screen.getByText(/QR действует ещё 1:55/)).toBeTruthy();
      await advance(1000);
      expect(screen.getByText(/QR действует ещё 1:54/)).toBeTruthy();
    } finally {
      spy.mockRestore();
    }
  });

  it("counts down in new text nodes, never editing one in place", async () => {
    authShell({ start: [request({ pollAfterMs: 60_000 })] });
    await mount();
    const edits: MutationRecord[] = [];
    const observer = new MutationObserver((records) => edits.push(...records.filter((r) => r.type === "characterData")));
    observer.observe(document.body, { subtree: true, characterData: true });
    await advance(3000);
    observer.disconnect();
    expect(screen.getByText("QR действует ещё 1:57")).toBeTruthy();
    expect(edits).toEqual([]);
  });

  it("keeps the QR on the panel for the success to wipe away", async () => {
    authShell({ start: [request()], status: [{ status: "authenticated", profile }] });
    await mount();
    expect(document.querySelector(".access-qr-image")).not.toBeNull();
    await advance(1500);
    expect(screen.getByRole("heading", { name: "С возвращением, Оля!" })).toBeTruthy();
    expect(document.querySelector('.access-panel[data-success="methods"] .access-qr-image')).not.toBeNull();
    expect(screen.queryByText(/QR действует ещё/)).toBeNull();
  });

  it("a command failure keeps polling and shows its text", async () => {
    const shell = authShell({
      start: [request()],
      status: [
        () => {
          throw "network_error";
        },
        { status: "pending" },
      ],
    });
    await mount();
    await advance(1500);
    expect(screen.getByRole("alert").textContent).toContain("Нет соединения.");
    await advance(1500);
    expect(screen.queryByRole("alert")).toBeNull();
    expect(actions(shell).filter((a) => a === "status")).toHaveLength(2);
  });

  it("stops polling 9 s after the request expired", async () => {
    const shell = authShell({ start: [request({ expiresAt: new Date(Date.now() + 5000).toISOString() })], status: [{ status: "pending" }] });
    await mount();
    await advance(30_000);
    const polls = actions(shell).filter((a) => a === "status").length;
    expect(polls).toBeGreaterThanOrEqual(9);
    expect(polls).toBeLessThanOrEqual(10);
    expect(screen.getByRole("button", { name: /Обновить QR/ })).toBeTruthy();
  });

  it("brings the window back when the website confirmed the sign-in", async () => {
    const shell = authShell({ start: [request()], status: [{ status: "pending" }, { status: "authenticated", profile }] });
    await mount();
    fireEvent.click(screen.getByRole("button", { name: /Через сайт/ }));
    await advance(0);
    expect(shell.commandsCalled("open_external_url")[0].args).toEqual({ rawUrl: "https://zilvo.example/login?r=abc" });
    expect(screen.getByRole("status").textContent).toContain("Ожидаем подтверждения на сайте…");
    await advance(3000);
    expect(shell.windowOps.show).toHaveBeenCalled();
    expect(shell.windowOps.setFocus).toHaveBeenCalled();
  });

  it("answers late starts after a reset by cancelling them", async () => {
    const late = deferred<AuthResponse>();
    const shell = authShell({ start: [() => late.promise, request({ selector: "new" })] });
    await mount();
    fireEvent.click(screen.getByRole("button", { name: /Код доступа/ }));
    await advance(0);
    late.resolve(request({ selector: "late" }));
    await advance(0);
    const cancel = shell.commandsCalled("desktop_auth").find((c) => (c.args.input as { action: string }).action === "cancel");
    expect(cancel?.args.input).toEqual({ action: "cancel", selector: "late", secret: "sec" });
  });

  it("switching to the code panel and back cancels the old request and starts a new one", async () => {
    const shell = authShell({ start: [request(), request({ selector: "s2" })] });
    await mount();
    fireEvent.click(screen.getByRole("button", { name: /Код доступа/ }));
    await advance(500);
    fireEvent.click(screen.getByRole("button", { name: "Вернуться к способам входа" }));
    await advance(500);
    expect(actions(shell)).toEqual(["start", "cancel", "start"]);
  });
});

describe("code sign-in", () => {
  const openCode = async (script: Record<string, Answer[]>) => {
    const shell = authShell({ start: [request()], ...script });
    await mount();
    fireEvent.click(screen.getByRole("button", { name: /Код доступа/ }));
    await advance(500);
    return shell;
  };
  const field = () => screen.getByLabelText("Шестизначный код доступа") as HTMLInputElement;
  const submit = () => screen.getByRole("button", { name: /Войти в аккаунт|Проверяем код…|Ожидаем ответа сервера…/ }) as HTMLButtonElement;

  it("keeps digits only, at most six", async () => {
    await openCode({});
    fireEvent.change(field(), { target: { value: "1a2-3 4b56" } });
    expect(field().value).toBe("123456");
    fireEvent.change(field(), { target: { value: "1234567" } });
    expect(field().value).toBe("123456");
    expect(submit().disabled).toBe(false);
  });

  it("reuses the attempt after a network failure and drops it after expiry", async () => {
    const shell = await openCode({
      code: [
        () => {
          throw "network_error";
        },
        { status: "expired" },
      ],
    });
    fireEvent.change(field(), { target: { value: "123456" } });
    fireEvent.click(submit());
    await advance(0);
    expect(screen.getByRole("alert").textContent).toContain("Нет соединения.");
    fireEvent.click(submit());
    await advance(0);
    const codes = shell.commandsCalled("desktop_auth").filter((c) => (c.args.input as { action: string }).action === "code");
    const attempts = codes.map((c) => (c.args.input as { attempt: string }).attempt);
    expect(attempts[0]).toMatch(/^[A-Za-z0-9_-]{43}$/);
    expect(attempts[1]).toBe(attempts[0]);
    expect(screen.getByRole("alert").textContent).toContain("Код недействителен или истёк. Получите новый код.");
    expect(field().value).toBe("");
    fireEvent.change(field(), { target: { value: "9" } });
    expect(actions(shell)).not.toContain("cancel_code");
  });

  it("cancels a kept attempt when the code changes", async () => {
    const shell = await openCode({
      code: [
        () => {
          throw "network_error";
        },
      ],
    });
    fireEvent.change(field(), { target: { value: "123456" } });
    fireEvent.click(submit());
    await advance(0);
    fireEvent.change(field(), { target: { value: "12345" } });
    expect(actions(shell)).toContain("cancel_code");
  });

  it("shows the checking phases, then succeeds with the code greeting", async () => {
    const answer = deferred<AuthResponse>();
    await openCode({ code: [() => answer.promise] });
    fireEvent.change(field(), { target: { value: "654321" } });
    fireEvent.click(submit());
    await advance(100);
    expect(submit().textContent).toContain("Проверяем код…");
    await advance(2400);
    expect(submit().textContent).toContain("Ожидаем ответа сервера…");
    answer.resolve({ status: "authenticated", profile } as AuthResponse);
    await advance(0);
    expect(screen.getByRole("heading", { name: "Вход подтверждён!" })).toBeTruthy();
    await advance(2600);
    expect(onReady).toHaveBeenCalledOnce();
    expect(onFinished).toHaveBeenCalledOnce();
  });

  it("a rate-limited code pauses submissions", async () => {
    const shell = await openCode({ code: [{ status: "rate_limited", retryAfter: 5 }] });
    fireEvent.change(field(), { target: { value: "111111" } });
    fireEvent.click(submit());
    await advance(0);
    expect(screen.getByRole("alert").textContent).toBe("Попробуйте снова через 5 сек.");
    expect(submit().disabled).toBe(true);
    await advance(5000);
    expect(submit().disabled).toBe(false);
    expect(actions(shell).filter((a) => a === "code")).toHaveLength(1);
  });
});

describe("reduced motion", () => {
  it("hands over at 150 ms and finishes at 350 ms, without a particle canvas", async () => {
    const original = window.matchMedia;
    window.matchMedia = ((query: string) => ({ ...original(query), matches: query.includes("reduce") })) as typeof window.matchMedia;
    try {
      authShell({ start: [request()], status: [{ status: "authenticated", profile }] });
      await mount();
      await advance(1500);
      await advance(150);
      expect(onReady).toHaveBeenCalledOnce();
      expect(onFinished).not.toHaveBeenCalled();
      await advance(200);
      expect(onFinished).toHaveBeenCalledOnce();
      expect(document.querySelector("canvas")).toBeNull();
      expect(document.querySelector(".access-success-wave")).toBeNull();
    } finally {
      window.matchMedia = original;
    }
  });
});
