import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { DesktopApp, preloadChunks } from "../../src/frame/DesktopApp";
import type { CoreRuntimeState } from "../../src/types";
import { installFakeShell } from "./fakeShell";

// Each screen stands in as a counter of its renders.
const renders = vi.hoisted(() => ({ profile: 0, settings: 0, about: 0 }));
vi.mock("../../src/profile/ProfileScreen", () => ({ ProfileScreen: () => (renders.profile++, <p>profile</p>) }));
vi.mock("../../src/settings/SettingsScreen", () => ({ SettingsScreen: () => (renders.settings++, <p>settings</p>) }));
vi.mock("../../src/about/AboutScreen", () => ({ AboutScreen: () => (renders.about++, <p>about</p>) }));

const runtime = (status: string, elapsed: number | null): CoreRuntimeState => ({
  status,
  selectedRoute: null,
  latencyMs: null,
  uploadBps: 0,
  downloadBps: 0,
  sessionUploadBytes: 0,
  sessionDownloadBytes: 0,
  connectedAt: null,
  sessionElapsedSeconds: elapsed,
  trafficAvailable: false,
  lastError: null,
});

beforeAll(() => preloadChunks());

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "performance", "Date"] });
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
});

afterEach(() => {
  vi.useRealTimers();
});

describe("screens and runtime snapshots", () => {
  it.each([
    // screen, nav label, renders for: the first Connected snapshot, then two more seconds of it
    ["settings", "Настройки", 0],
    ["about", "О ZILVO", 0],
    ["profile", "Профиль", 1],
  ] as const)("the %s screen renders again only for what it shows of the record", async (key, label, onConnect) => {
    const shell = installFakeShell({
      vpn_get_status: () => runtime("Disconnected", null),
      account_has_session: () => true,
      profile_cached: () => ({ user: { displayName: "Аня" }, servers: [] }),
      profile_refresh: () => ({ user: { displayName: "Аня" }, servers: [] }),
      settings_get: () => ({}),
      vpn_measure_servers_tcp: () => [],
      update_check: () => ({ updateRequired: false, status: "ok" }),
    });
    render(<DesktopApp />);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    fireEvent.click(screen.getByRole("button", { name: label }));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(screen.getByText(key)).toBeTruthy();
    const before = renders[key];
    act(() => shell.emit("zilvo://core-event", { type: "runtime.snapshot", state: runtime("Connected", 1) }));
    expect(renders[key] - before).toBe(onConnect);
    for (const elapsed of [2, 3]) {
      act(() => shell.emit("zilvo://core-event", { type: "runtime.snapshot", state: runtime("Connected", elapsed) }));
    }
    expect(renders[key] - before).toBe(onConnect);
  });
});
