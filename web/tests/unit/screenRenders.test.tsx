import { act, fireEvent, render, screen } from "@testing-library/react";
import { Profiler } from "react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { DesktopApp, preloadChunks } from "../../src/frame/DesktopApp";
import type { CoreRuntimeState } from "../../src/types";
import { installFakeShell } from "./fakeShell";

// Each screen stands in as a counter of its renders; the frame, rendered whenever the app is,
// counts the app's.
const renders = vi.hoisted(() => ({ profile: 0, settings: 0, about: 0, frame: 0 }));
vi.mock("../../src/frame/Frame", async (original) => {
  const actual = await original<typeof import("../../src/frame/Frame")>();
  return { ...actual, Frame: (props: Parameters<typeof actual.Frame>[0]) => (renders.frame++, actual.Frame(props)) };
});
vi.mock("../../src/profile/ProfileScreen", () => ({ ProfileScreen: () => (renders.profile++, <p>profile</p>) }));
vi.mock("../../src/settings/SettingsScreen", () => ({ SettingsScreen: () => (renders.settings++, <p>settings</p>) }));
vi.mock("../../src/about/AboutScreen", () => ({ AboutScreen: () => (renders.about++, <p>about</p>) }));

const runtime = (status: string, elapsed: number | null, download = 0): CoreRuntimeState => ({
  status,
  selectedRoute: null,
  latencyMs: null,
  uploadBps: 0,
  downloadBps: download,
  sessionUploadBytes: 0,
  sessionDownloadBytes: download,
  connectedAt: null,
  sessionElapsedSeconds: elapsed,
  trafficAvailable: download > 0,
  lastError: null,
});

// A signed-in user, disconnected, with a profile of these servers.
const signedInShell = (servers: unknown[] = []) =>
  installFakeShell({
    vpn_get_status: () => runtime("Disconnected", null),
    account_has_session: () => true,
    profile_cached: () => ({ user: { displayName: "Аня" }, servers }),
    profile_refresh: () => ({ user: { displayName: "Аня" }, servers }),
    settings_get: () => ({}),
    vpn_measure_servers_tcp: () => [],
    update_check: () => ({ updateRequired: false, status: "ok" }),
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
    const shell = signedInShell();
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

describe("snapshots the shown screen does not need", () => {
  const servers = [{ code: "de-fra-v2", title: "DE", transports: [{ id: "c", mode: "reality", protocol: "vless", capabilities: [] }] }];
  const signedIn = () => signedInShell(servers);
  const settle = () =>
    act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
  const snapshot = (shell: ReturnType<typeof installFakeShell>, state: CoreRuntimeState) =>
    act(() => shell.emit("zilvo://core-event", { type: "runtime.snapshot", state }));

  it.each([
    ["settings", "Настройки"],
    ["about", "О ZILVO"],
    ["profile", "Профиль"],
  ] as const)("the %s screen commits nothing for a second that changes nothing it shows", async (_key, label) => {
    const shell = signedIn();
    let commits = 0;
    render(
      <Profiler id="page" onRender={() => commits++}>
        <DesktopApp />
      </Profiler>,
    );
    await settle();
    fireEvent.click(screen.getByRole("button", { name: label }));
    await settle();
    await snapshot(shell, runtime("Connected", 1));
    const before = { commits, frame: renders.frame };
    for (const elapsed of [2, 3, 4, 5]) await snapshot(shell, runtime("Connected", elapsed));
    expect(commits - before.commits).toBe(0);
    // Not even a render that React throws away.
    expect(renders.frame - before.frame).toBe(0);
  });

  it("shows the newest record on the screen shown after snapshots were left aside", async () => {
    const shell = signedIn();
    render(<DesktopApp />);
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Настройки" }));
    await settle();
    for (const elapsed of [5, 6, 7]) await snapshot(shell, runtime("Connected", elapsed));
    fireEvent.click(screen.getByRole("button", { name: "Главная" }));
    await settle();
    expect(screen.getByText("00:00:07")).toBeTruthy();
    await snapshot(shell, runtime("Connected", 8));
    expect(screen.getByText("00:00:08")).toBeTruthy();
  });

  it("changes nothing in the home screen's server panel while the session figures move", async () => {
    const shell = signedIn();
    render(<DesktopApp />);
    await settle();
    await snapshot(shell, runtime("Connected", 1, 1000));
    const panel = document.querySelector(".zilvo-home-server-panel")!;
    const changes: string[] = [];
    const observer = new MutationObserver((records) => {
      for (const r of records) changes.push(`${r.type} ${r.attributeName ?? ""} ${(r.target as Element).tagName ?? "#text"}`);
    });
    observer.observe(panel, { subtree: true, childList: true, attributes: true, characterData: true });
    for (const elapsed of [2, 3]) await snapshot(shell, runtime("Connected", elapsed, 1000 * elapsed));
    observer.disconnect();
    expect(screen.getByText("00:00:03")).toBeTruthy();
    expect(changes).toEqual([]);
  });
});

describe("the home screen's session figures", () => {
  it("change every cell of the strip in one frame, in new text nodes, and the route's latency a frame later", async () => {
    vi.useFakeTimers({
      toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "performance", "Date", "requestAnimationFrame", "cancelAnimationFrame"],
    });
    const shell = signedInShell();
    render(<DesktopApp />);
    const frames = (count: number) =>
      act(async () => {
        await vi.advanceTimersByTimeAsync(17 * count);
      });
    await frames(0);
    const second = (elapsed: number) =>
      act(() =>
        shell.emit("zilvo://core-event", {
          type: "runtime.snapshot",
          state: { ...runtime("Connected", elapsed, 1000 * elapsed), latencyMs: 40 + elapsed },
        }),
      );
    await second(1);
    await frames(2);
    const strip = document.querySelector(".zilvo-session")!;
    const route = document.querySelector(".zilvo-home-route")!;
    const cells = [...strip.querySelectorAll(".zilvo-session-metric")];
    const changed = new Set<string>();
    const edited: string[] = [];
    const observer = new MutationObserver((records) => {
      for (const r of records) {
        changed.add(route.contains(r.target) ? "route" : `cell ${cells.findIndex((cell) => cell.contains(r.target))}`);
        // A text node edited in place: WebKit follows that with frames at the display's rate.
        if (r.type === "characterData") edited.push(String(r.target.textContent));
      }
    });
    const watched = { subtree: true, childList: true, attributes: true, characterData: true };
    observer.observe(strip, watched);
    observer.observe(route, watched);
    const batches: string[][] = [];
    const take = async () => {
      await Promise.resolve();
      batches.push([...changed].sort());
      changed.clear();
    };
    for (const elapsed of [2, 3]) {
      await second(elapsed);
      await take();
      await frames(1);
      await take();
      await frames(1);
      await take();
    }
    observer.disconnect();
    const eachSecond = [["cell 0", "cell 1", "cell 2"], ["route"], []];
    expect(batches).toEqual([...eachSecond, ...eachSecond]);
    expect(edited).toEqual([]);
    expect(route.textContent).toMatch(/ · 43 мс$/);
    // Every second has its point on both sparklines.
    const points = [...document.querySelectorAll(".zilvo-session-sparkline path:last-child")].map((p) => p.getAttribute("d")!.split("L").length);
    expect(points).toEqual([3, 3]);
    expect(screen.getByText("00:00:03")).toBeTruthy();
  });
});
