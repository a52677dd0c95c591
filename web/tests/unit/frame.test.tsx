import { act, render, screen } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { DesktopApp, fitWindowSize, preloadChunks } from "../../src/frame/DesktopApp";
import type { CoreRuntimeState, ProfileV2 } from "../../src/types";
import { deferred, installFakeShell, type Handler } from "./fakeShell";

const profile: ProfileV2 = { user: { displayName: "Аня" }, servers: [] };
const fresh: ProfileV2 = { user: { displayName: "Аня (новая)" }, servers: [] };
const runtime = (status: string): CoreRuntimeState => ({
  status,
  selectedRoute: null,
  latencyMs: null,
  uploadBps: 0,
  downloadBps: 0,
  sessionUploadBytes: 0,
  sessionDownloadBytes: 0,
  connectedAt: null,
  sessionElapsedSeconds: null,
  trafficAvailable: false,
  lastError: null,
});

const base = (over: Record<string, Handler> = {}): Record<string, Handler> => ({
  vpn_get_status: () => runtime("Disconnected"),
  account_has_session: () => true,
  profile_cached: () => profile,
  profile_refresh: () => fresh,
  settings_get: () => ({}),
  vpn_measure_servers_tcp: () => [],
  update_check: () => ({ updateRequired: false, status: "ok" }),
  account_logout: () => null,
  desktop_auth: () => ({ status: "cancelled" }),
  ...over,
});

const settle = async (ms = 0) => {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
};

// In the program the screens' chunks arrive within moments of the start; here they are in before
// the fake clock starts.
beforeAll(() => preloadChunks());

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "performance", "Date", "requestAnimationFrame", "cancelAnimationFrame"] });
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
});

afterEach(() => {
  vi.useRealTimers();
});

const signInShown = () => screen.queryByRole("region", { name: "Вход в ZILVO VPN" }) !== null;
const frameShown = () => document.querySelector(".zilvo-desktop-frame") !== null;

describe("sign-in restore", () => {
  it("without a stored sign-in shows the splash, then the sign-in screen alone, and sends no profile command", async () => {
    localStorage.setItem("zilvo-desktop-authenticated", "1");
    const answer = deferred<boolean>();
    const shell = installFakeShell(base({ account_has_session: () => answer.promise }));
    render(<DesktopApp />);
    expect(screen.getByText("Открываем ZILVO VPN…")).toBeTruthy();
    answer.resolve(false);
    await settle();
    expect(signInShown()).toBe(true);
    expect(frameShown()).toBe(false);
    expect(shell.commandsCalled("profile_cached")).toHaveLength(0);
    expect(shell.commandsCalled("profile_refresh")).toHaveLength(0);
    expect(localStorage.getItem("zilvo-desktop-authenticated")).toBeNull();
  });

  it("with a cached profile shows the frame and refreshes at once in the background", async () => {
    const shell = installFakeShell(base());
    render(<DesktopApp />);
    await settle();
    expect(frameShown()).toBe(true);
    expect(shell.commandsCalled("profile_refresh")).toHaveLength(1);
    expect(shell.windowOps.setBackgroundColor).toHaveBeenCalledWith(6, 18, 27);
    expect(shell.windowOps.setSize).toHaveBeenCalledWith(800, 560);
    expect(shell.windowOps.center).toHaveBeenCalled();
  });

  it("without a cached profile refreshes during the restore and once more when the frame shows", async () => {
    const shell = installFakeShell(base({ profile_cached: () => null }));
    render(<DesktopApp />);
    await settle();
    expect(frameShown()).toBe(true);
    expect(shell.commandsCalled("profile_refresh")).toHaveLength(2);
  });

  it.each([
    ["network_error", 0],
    ["auth_session_invalid", 1],
  ])("a refresh failing with %s ends on the sign-in screen (logout calls: %d)", async (reason, logouts) => {
    const shell = installFakeShell(
      base({
        profile_cached: () => null,
        profile_refresh: () => {
          throw reason;
        },
      }),
    );
    render(<DesktopApp />);
    await settle();
    expect(signInShown()).toBe(true);
    expect(frameShown()).toBe(false);
    expect(shell.commandsCalled("account_logout")).toHaveLength(logouts);
    expect(vi.mocked(console.warn).mock.calls[0][0]).toBe("[ZILVO desktop] auth restore failed");
  });
});

describe("late answers", () => {
  it("a late vpn_get_status reply does not replace a newer runtime snapshot", async () => {
    const status = deferred<CoreRuntimeState>();
    const shell = installFakeShell(base({ vpn_get_status: () => status.promise }));
    render(<DesktopApp />);
    await settle();
    act(() => shell.emit("zilvo://core-event", { type: "runtime.snapshot", state: runtime("Connecting") }));
    expect(screen.getByRole("button", { name: "Отменить подключение" })).toBeTruthy();
    status.resolve(runtime("Disconnected"));
    await settle();
    expect(screen.getByRole("button", { name: "Отменить подключение" })).toBeTruthy();
  });

  it("applies the vpn_get_status reply when no snapshot came first", async () => {
    installFakeShell(base({ vpn_get_status: () => runtime("Connected") }));
    render(<DesktopApp />);
    await settle();
    expect(screen.getByRole("button", { name: "Отключить VPN" })).toBeTruthy();
  });

  it("reloads the cached profile on profile.updated only while signed in, newest request winning", async () => {
    const first = deferred<ProfileV2>();
    const second = deferred<ProfileV2>();
    const answers = [first.promise, second.promise];
    const shell = installFakeShell(base({ profile_refresh: () => new Promise(() => undefined) }));
    render(<DesktopApp />);
    await settle();
    shell.handlers.profile_cached = () => answers.shift();
    act(() => shell.emit("zilvo://core-event", { type: "profile.updated" }));
    act(() => shell.emit("zilvo://core-event", { type: "profile.updated" }));
    second.resolve({ user: { displayName: "Второй" } });
    await settle();
    first.resolve({ user: { displayName: "Первый" } });
    await settle();
    act(() => screen.getByRole("button", { name: "Профиль" }).click());
    expect(screen.getByRole("heading", { name: "Второй" })).toBeTruthy();
  });

  it("a background refresh answer after the user signed out is dropped", async () => {
    const refresh = deferred<ProfileV2>();
    const shell = installFakeShell(base({ profile_refresh: () => refresh.promise }));
    render(<DesktopApp />);
    await settle();
    act(() => screen.getByRole("button", { name: "Профиль" }).click());
    await act(async () => screen.getByRole("button", { name: "Выйти из аккаунта" }).click());
    await settle();
    expect(signInShown()).toBe(true);
    refresh.resolve(fresh);
    await settle();
    expect(frameShown()).toBe(false);
    expect(shell.commandsCalled("account_logout")).toHaveLength(1);
  });

  it("a profile.updated event while signed out sends nothing", async () => {
    const shell = installFakeShell(base({ account_has_session: () => false }));
    render(<DesktopApp />);
    await settle();
    act(() => shell.emit("zilvo://core-event", { type: "profile.updated" }));
    await settle();
    expect(shell.commandsCalled("profile_cached")).toHaveLength(0);
  });
});

describe("background refresh", () => {
  it("starts at most one refresh per 300 s however often the window gains focus", async () => {
    const shell = installFakeShell(base());
    render(<DesktopApp />);
    await settle();
    expect(shell.commandsCalled("profile_refresh")).toHaveLength(1);
    act(() => void window.dispatchEvent(new Event("focus")));
    act(() => void window.dispatchEvent(new Event("focus")));
    await settle(1000);
    expect(shell.commandsCalled("profile_refresh")).toHaveLength(1);
    await settle(300_000);
    expect(shell.commandsCalled("profile_refresh")).toHaveLength(2);
  });

  it("signs out by force when the refresh says the sign-in is invalid", async () => {
    const shell = installFakeShell(
      base({
        profile_refresh: () => {
          throw "auth_session_invalid";
        },
      }),
    );
    render(<DesktopApp />);
    await settle();
    expect(signInShown()).toBe(true);
    expect(frameShown()).toBe(false);
    expect(shell.commandsCalled("account_logout")).toHaveLength(1);
  });
});

describe("update reminders", () => {
  it("checks 3.6 s after sign-in, stores the time and shows the offer", async () => {
    const shell = installFakeShell(
      base({ update_check: () => ({ updateRequired: true, availableVersion: "2.6.0", downloadUrl: "https://x", sha256: "a", status: "ok" }) }),
    );
    render(<DesktopApp />);
    await settle();
    await settle(3500);
    expect(shell.commandsCalled("update_check")).toHaveLength(0);
    await settle(200);
    expect(shell.commandsCalled("update_check")).toHaveLength(1);
    expect(Number(localStorage.getItem("zilvo-desktop-update-checked-at"))).toBeGreaterThan(Date.now() - 1000);
    expect(screen.getByText("Доступна версия 2.6.0")).toBeTruthy();
    act(() => screen.getByRole("button", { name: "Не показывать для этой версии" }).click());
    expect(localStorage.getItem("zilvo-desktop-update-dismissed-version")).toBe("2.6.0");
    expect(screen.queryByText("Доступна версия 2.6.0")).toBeNull();
  });

  it("a mandatory offer shows only the install button", async () => {
    installFakeShell(base({ update_check: () => ({ updateRequired: true, availableVersion: "3.0.0", downloadUrl: "u", sha256: "s", mandatory: true }) }));
    render(<DesktopApp />);
    await settle();
    await settle(3700);
    expect(screen.getByRole("button", { name: "Обновить" })).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Позже" })).toBeNull();
    expect(screen.queryByRole("button", { name: "Не показывать для этой версии" })).toBeNull();
  });

  it("a check answered with status unavailable still stores the checked-at time", async () => {
    installFakeShell(base({ update_check: () => ({ updateRequired: false, status: "unavailable" }) }));
    render(<DesktopApp />);
    await settle();
    await settle(3700);
    expect(localStorage.getItem("zilvo-desktop-update-checked-at")).not.toBeNull();
  });

  it("a sign-out within 3.6 s of sign-in sends no update_check", async () => {
    const shell = installFakeShell(base());
    render(<DesktopApp />);
    await settle();
    act(() => screen.getByRole("button", { name: "Профиль" }).click());
    await act(async () => screen.getByRole("button", { name: "Выйти из аккаунта" }).click());
    await settle(5000);
    expect(shell.commandsCalled("update_check")).toHaveLength(0);
  });

  it("Позже snoozes for 24 hours", async () => {
    installFakeShell(base({ update_check: () => ({ updateRequired: true, availableVersion: "2.6.0", status: "ok" }) }));
    render(<DesktopApp />);
    await settle();
    await settle(3700);
    expect(screen.queryByRole("button", { name: "Обновить" })).toBeNull();
    act(() => screen.getByRole("button", { name: "Позже" }).click());
    expect(Number(localStorage.getItem("zilvo-desktop-update-snooze-until"))).toBe(Date.now() + 86_400_000);
  });
});

describe("screen boundary", () => {
  it("shows the recovery card for a crashing screen and renders it afresh after another screen", async () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    const crashing = {
      user: { displayName: "Аня" },
      get devices(): never {
        throw new Error("boom");
      },
    };
    installFakeShell(base({ profile_cached: () => crashing, profile_refresh: () => crashing }));
    render(<DesktopApp />);
    await settle();
    act(() => screen.getByRole("button", { name: "Профиль" }).click());
    expect(screen.getByText("Раздел перезапущен")).toBeTruthy();
    expect(vi.mocked(console.error).mock.calls.some((c) => c[0] === "[ZILVO desktop] Screen crashed")).toBe(true);
    act(() => screen.getByRole("button", { name: "Главная" }).click());
    expect(screen.queryByText("Раздел перезапущен")).toBeNull();
  });
});

it.each([
  [3000, 2000, { width: 1280, height: 720 }],
  [700, 500, { width: 800, height: 560 }],
  [1000, 700, { width: 976, height: 676 }],
])("window size for a screen of %d×%d", (w, h, size) => {
  expect(fitWindowSize(w, h)).toEqual(size);
});
