import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { CoreRuntimeState, ProfileV2 } from "../../src/types";
import { deferred, installFakeShell, type Handler } from "./fakeShell";

const t = [{ id: "t", mode: "reality", protocol: "vless" }];
const profile: ProfileV2 = {
  servers: [
    { code: "de-fra-v2", title: "x", transports: t },
    { code: "nl-ams-v4", title: "x", transports: t },
    { code: "nl-ams-v3", title: "x", transports: t },
  ],
  subscription: { status: "active" },
};
const runtime = (status: string, lastError: string | null = null): CoreRuntimeState => ({
  status,
  selectedRoute: status === "Connected" ? { serverCode: "nl-ams-v4", transportId: "t", transportMode: "reality", protocol: "vless" } : null,
  latencyMs: status === "Connected" ? 31 : null,
  uploadBps: 0,
  downloadBps: 125_000,
  sessionUploadBytes: 500_000,
  sessionDownloadBytes: 1_000_000,
  connectedAt: "1",
  sessionElapsedSeconds: 3725,
  trafficAvailable: true,
  lastError,
});

const advance = async (ms = 0) => {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
};

// The settings store lives once per page; each test loads the screens afresh with an empty one.
let HomeScreen: typeof import("../../src/home/HomeScreen").HomeScreen;
let SettingsScreen: typeof import("../../src/settings/SettingsScreen").SettingsScreen;
let AboutScreen: typeof import("../../src/about/AboutScreen").AboutScreen;
const resetStore = async () => {
  vi.resetModules();
  ({ HomeScreen } = await import("../../src/home/HomeScreen"));
  ({ SettingsScreen } = await import("../../src/settings/SettingsScreen"));
  ({ AboutScreen } = await import("../../src/about/AboutScreen"));
};

beforeEach(async () => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "performance", "Date"] });
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
  await resetStore();
});

afterEach(() => {
  vi.useRealTimers();
});

const homeShell = (over: Record<string, Handler> = {}) =>
  installFakeShell({
    settings_get: () => ({ selectedServerCode: "de-fra-v2" }),
    settings_update: ({ patch }) => ({ ...(patch as object) }),
    vpn_connect: () => null,
    vpn_disconnect: () => null,
    vpn_measure_servers_tcp: () => [{ code: "de-fra-v2", latencyMs: 40 }],
    ...over,
  });

describe("home screen", () => {
  it("patches the settings first, then reconnects while connected", async () => {
    const shell = homeShell();
    render(<HomeScreen runtime={runtime("Connected")} profile={profile} />);
    await advance();
    fireEvent.click(screen.getByRole("button", { name: /Нидерланды 02/ }));
    await advance();
    const order = shell.calls.map((c) => c.command).filter((c) => c === "settings_update" || c === "vpn_connect");
    expect(order).toEqual(["settings_update", "vpn_connect"]);
    expect(shell.commandsCalled("settings_update")[0].args).toEqual({
      patch: { selectedServerCode: "nl-ams-v3", selectedTransportMode: "auto", selectedTransportId: "" },
    });
    expect(shell.commandsCalled("vpn_connect")[0].args).toEqual({ input: { serverCode: "nl-ams-v3", transportMode: "auto" } });
    expect(screen.getByText("Нидерланды 01 · 31 мс")).toBeTruthy();
  });

  it("only stores the choice while disconnected", async () => {
    const shell = homeShell();
    render(<HomeScreen runtime={runtime("Disconnected")} profile={profile} />);
    await advance();
    fireEvent.click(screen.getByRole("button", { name: /Автовыбор ZILVO/ }));
    await advance();
    expect(shell.commandsCalled("settings_update")).toHaveLength(1);
    expect(shell.commandsCalled("vpn_connect")).toHaveLength(0);
  });

  it("locks everything with an expired subscription, even while connected", async () => {
    const shell = homeShell();
    render(<HomeScreen runtime={runtime("Connected")} profile={{ ...profile, subscription: { status: "Expired" } }} />);
    await advance();
    expect(screen.getByRole("status").textContent).toContain("Нужна подписка");
    const power = screen.getByRole("button", { name: "Подключение недоступно" }) as HTMLButtonElement;
    expect(power.disabled).toBe(true);
    expect((screen.getByRole("button", { name: /Германия/ }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(power);
    await advance();
    expect(shell.commandsCalled("vpn_disconnect")).toHaveLength(0);
  });

  it("shows no connection for an Internet error and connects on press", async () => {
    const shell = homeShell();
    render(<HomeScreen runtime={runtime("Connecting", "no Internet route")} profile={profile} />);
    await advance();
    expect(screen.getByRole("status").textContent).toContain("Нет соединения");
    fireEvent.click(screen.getByRole("button", { name: "Подключить VPN" }));
    await advance();
    expect(shell.commandsCalled("vpn_connect")[0].args).toEqual({ input: { serverCode: "de-fra-v2", transportMode: "auto" } });
  });

  it("fades the status line between states, and changes it at once under reduced motion", async () => {
    const texts = () => [...document.querySelectorAll(".zilvo-home-connection-text")].map((e) => e.textContent);
    const leaving = () => [...document.querySelectorAll(".zilvo-home-connection-leaving")].map((e) => e.textContent);
    const original = window.matchMedia;
    for (const reduced of [false, true]) {
      window.matchMedia = ((query: string) => ({ ...original(query), matches: reduced && query.includes("reduce") })) as typeof window.matchMedia;
      try {
        homeShell();
        const { rerender, unmount } = render(<HomeScreen runtime={runtime("Disconnected")} profile={profile} />);
        await advance();
        rerender(<HomeScreen runtime={runtime("Connected")} profile={profile} />);
        // The new text is there at once; with motion the old one fades out beside it, hidden from
        // assistive technology.
        expect(texts()).toEqual(["Подключено"]);
        expect(leaving()).toEqual(reduced ? [] : ["Отключено"]);
        if (!reduced) expect(document.querySelector(".zilvo-home-connection-leaving")!.getAttribute("aria-hidden")).toBe("true");
        unmount();
      } finally {
        window.matchMedia = original;
      }
    }
  });

  it("shows the session figures while connected", async () => {
    homeShell();
    render(<HomeScreen runtime={runtime("Connected")} profile={profile} />);
    await advance();
    const stats = screen.getByRole("group", { name: "Статистика сеанса VPN" });
    expect(stats.textContent?.replace(/\u00a0/g, " ")).toContain("1 Мбит/с");
    expect(stats.textContent?.replace(/\u00a0/g, " ")).toContain("1,5 МБ");
    expect(stats.textContent).toContain("01:02:05");
  });

  it("measures at once, every 45 s, keeps a value through two misses and never while hidden", async () => {
    const replies = [[{ code: "de-fra-v2", latencyMs: 40 }], [{ code: "de-fra-v2", latencyMs: null }], [{ code: "de-fra-v2", latencyMs: null }], [{ code: "de-fra-v2", latencyMs: null }]];
    const shell = homeShell({ vpn_measure_servers_tcp: () => replies.shift() ?? [] });
    render(<HomeScreen runtime={runtime("Disconnected")} profile={profile} />);
    await advance();
    const ping = () => screen.getByRole("button", { name: /Германия/ }).querySelector(".zilvo-home-server-ping")!.textContent;
    expect(ping()).toBe("40 мс");
    await advance(45_000);
    await advance(45_000);
    expect(ping()).toBe("40 мс");
    await advance(45_000);
    expect(ping()).toBe("—");
    expect(shell.commandsCalled("vpn_measure_servers_tcp")).toHaveLength(4);
    const visibility = vi.spyOn(document, "visibilityState", "get").mockReturnValue("hidden");
    await advance(90_000);
    expect(shell.commandsCalled("vpn_measure_servers_tcp")).toHaveLength(4);
    visibility.mockReturnValue("visible");
    act(() => void document.dispatchEvent(new Event("visibilitychange")));
    await advance();
    expect(shell.commandsCalled("vpn_measure_servers_tcp")).toHaveLength(5);
  });

  it("servers without transports leave an empty list, a disabled automatic row and no measurement", async () => {
    const shell = homeShell();
    render(<HomeScreen runtime={null} profile={{ servers: [{ code: "a", title: "A", transports: [] }] }} />);
    await advance(60_000);
    expect(screen.getByText("Серверы пока не загружены")).toBeTruthy();
    expect((screen.getByRole("button", { name: /Автовыбор ZILVO/ }) as HTMLButtonElement).disabled).toBe(true);
    expect(shell.commandsCalled("vpn_measure_servers_tcp")).toHaveLength(0);
  });

  it("search hides the automatic row and finds servers by their hidden hint", async () => {
    homeShell();
    render(<HomeScreen runtime={null} profile={profile} />);
    await advance();
    fireEvent.change(screen.getByPlaceholderText("Найти локацию"), { target: { value: "амстердам" } });
    await advance();
    expect(screen.queryByRole("button", { name: /Автовыбор ZILVO/ })).toBeNull();
    expect(screen.getAllByRole("button", { pressed: false }).filter((b) => b.classList.contains("zilvo-home-server-row"))).toHaveLength(2);
    fireEvent.change(screen.getByPlaceholderText("Найти локацию"), { target: { value: "марс" } });
    await advance();
    expect(screen.getByText("Локации не найдены")).toBeTruthy();
  });
});

describe("settings screen", () => {
  it("does nothing before the settings are loaded", async () => {
    const load = deferred<object>();
    const shell = installFakeShell({ settings_get: () => load.promise, settings_update: () => ({}) });
    render(<SettingsScreen />);
    await advance();
    fireEvent.click(screen.getByRole("button", { name: /Системный прокси/ }));
    await advance();
    expect(shell.commandsCalled("settings_update")).toHaveLength(0);
    expect(screen.getByText("Загружаем параметры…")).toBeTruthy();
  });

  it("sends the patch even for the active card and runs the badge back to Готово after 1.2 s", async () => {
    const shell = installFakeShell({ settings_get: () => ({ connectionMode: "tun" }), settings_update: ({ patch }) => patch as object });
    render(<SettingsScreen />);
    await advance();
    const update = deferred<object>();
    shell.handlers.settings_update = () => update.promise;
    fireEvent.click(screen.getByRole("button", { name: /Всё устройство/ }));
    expect(screen.getByText("В процессе")).toBeTruthy();
    await advance();
    expect(shell.commandsCalled("settings_update")[0].args).toEqual({ patch: { connectionMode: "tun" } });
    update.resolve({ connectionMode: "tun" });
    await advance();
    expect(screen.getByText("Сохранено")).toBeTruthy();
    await advance(1200);
    expect(screen.getByText("Готово")).toBeTruthy();
  });

  it("shows Ошибка and logs a failed save", async () => {
    installFakeShell({
      settings_get: () => ({}),
      settings_update: () => {
        throw "platform error: autostart";
      },
    });
    render(<SettingsScreen />);
    await advance();
    fireEvent.click(screen.getByRole("button", { name: /Запускать вместе с компьютером/ }));
    await advance();
    expect(screen.getByText("Ошибка")).toBeTruthy();
    expect(vi.mocked(console.warn)).toHaveBeenCalledWith("[ZILVO desktop] settings save failed", "platform error: autostart");
  });

  it("adds a normalised site with the switch on, and keeps the text for a duplicate", async () => {
    const shell = installFakeShell({
      settings_get: () => ({ splitSites: ["example.com"], splitMode: "off", splitTunneling: false }),
      settings_update: ({ patch }) => ({ splitSites: ["example.com"], ...(patch as object) }),
    });
    render(<SettingsScreen />);
    await advance();
    fireEvent.click(screen.getByRole("button", { name: /Исключения/ }));
    const field = screen.getByPlaceholderText("example.com") as HTMLInputElement;
    fireEvent.change(field, { target: { value: "https://www.Example.com/path" } });
    fireEvent.keyDown(field, { key: "Enter" });
    await advance();
    expect(field.value).toBe("https://www.Example.com/path");
    expect(shell.commandsCalled("settings_update")).toHaveLength(0);
    fireEvent.change(field, { target: { value: "https://www.Ya.ru/x" } });
    fireEvent.click(screen.getByRole("button", { name: "Добавить" }));
    await advance();
    expect(field.value).toBe("");
    expect(shell.commandsCalled("settings_update")[0].args).toEqual({
      patch: { splitSites: ["example.com", "ya.ru"], splitTunneling: true, splitMode: "exclude" },
    });
  });

  it("applies quick site edits one after another to the newest list", async () => {
    let stored: Record<string, unknown> = { splitSites: ["x.ru"], splitMode: "exclude", splitTunneling: true };
    const firstReply = deferred();
    let updates = 0;
    const shell = installFakeShell({
      settings_get: () => stored,
      settings_update: async ({ patch }) => {
        if (updates++ === 0) await firstReply.promise;
        stored = { ...stored, ...(patch as object) };
        return stored;
      },
    });
    render(<SettingsScreen />);
    await advance();
    fireEvent.click(screen.getByRole("button", { name: /Исключения/ }));
    const field = screen.getByPlaceholderText("example.com") as HTMLInputElement;
    for (const site of ["a.ru", "b.ru"]) {
      fireEvent.change(field, { target: { value: site } });
      fireEvent.keyDown(field, { key: "Enter" });
    }
    fireEvent.click(screen.getByRole("button", { name: "x.ru" }));
    await advance();
    firstReply.resolve(undefined);
    await advance();
    const sent = shell.commandsCalled("settings_update").map((c) => (c.args.patch as { splitSites: string[] }).splitSites);
    expect(sent).toEqual([["x.ru", "a.ru"], ["x.ru", "a.ru", "b.ru"], ["a.ru", "b.ru"]]);
    const chips = [...document.querySelectorAll(".site-chip-row button")].map((b) => b.textContent);
    expect(chips).toEqual(["a.ru", "b.ru"]);
  });

  it("the picker lists a former choice first and applies the working selection", async () => {
    const shell = installFakeShell({
      settings_get: () => ({ splitApps: ["old.exe"], splitMode: "off" }),
      settings_update: ({ patch }) => patch as object,
      installed_apps_list: () => [
        { name: "????", processName: "my_tool-beta.exe", path: "C:\\t\\my_tool-beta.exe", iconDataUrl: null },
        { name: "Telegram", processName: "Telegram.exe", path: "C:\\t\\Telegram.exe", iconDataUrl: null },
      ],
    });
    render(<SettingsScreen />);
    await advance();
    fireEvent.click(screen.getByRole("button", { name: /Исключения/ }));
    fireEvent.click(screen.getByRole("button", { name: "Выбрать приложения" }));
    await advance();
    const rows = screen.getAllByRole("button").filter((b) => b.classList.contains("zilvo-picker-app"));
    expect(rows.map((r) => r.textContent)).toEqual(["old.exeРанее выбрано", "My Tool Betamy_tool-beta.exe", "TelegramTelegram.exe"]);
    fireEvent.click(rows[0]);
    fireEvent.click(rows[2]);
    expect(screen.getByText("Выбрано 1")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Применить" }));
    await advance();
    expect(shell.commandsCalled("settings_update")[0].args).toEqual({
      patch: { splitApps: ["Telegram.exe"], splitTunneling: true, splitMode: "exclude" },
    });
  });
});

describe("about screen", () => {
  it("checks once for two quick presses, then installs with the next press", async () => {
    const answer = deferred<object>();
    const shell = installFakeShell({ update_check: () => answer.promise, update_install: () => new Promise(() => undefined) });
    render(<AboutScreen />);
    const button = () => screen.getByRole("button", { name: /обновлен|Проверяем|Устанавливаем/i }) as HTMLButtonElement;
    fireEvent.click(button());
    fireEvent.click(button());
    answer.resolve({ status: "ok", updateRequired: true, availableVersion: "2.6.0", downloadUrl: "u", sha256: "s" });
    await advance();
    expect(shell.commandsCalled("update_check")).toHaveLength(1);
    expect(screen.getByRole("status").textContent).toContain("Доступна версия 2.6.0.");
    expect(button().textContent).toContain("Установить обновление");
    fireEvent.click(button());
    await advance();
    expect(shell.commandsCalled("update_install")).toHaveLength(1);
    expect(button().textContent).toContain("Устанавливаем…");
  });
});
