import { readFileSync } from "node:fs";
import { join } from "node:path";
import { afterEach, describe, expect, it, vi } from "vitest";
import {
  authErrorText,
  digitsOnly,
  newCodeAttemptId,
  qrCountdown,
  requestOf,
  secondsUntil,
  successHeading,
} from "../../src/access/authModel";
import {
  clientIdOf,
  dateTextOf,
  deviceCountOf,
  deviceListOf,
  displayNameOf,
  formatTraffic,
  isPlanActive,
  tariffTitleOf,
  trafficShareOf,
  trafficUsedOf,
} from "../../src/profile/profileModel";
import {
  filterPickerRows,
  isGarbledName,
  normalizeInstalledApps,
  normalizeSite,
  patches,
  pickerRows,
  prettyExecutableName,
  splitSiteHost,
  toggleApp,
} from "../../src/settings/settingsModel";
import { updateView } from "../../src/settings/UpdatesSection";
import { aboutCheckMessage, isInstallable } from "../../src/about/AboutScreen";
import {
  CHECKED_AT_KEY,
  DISMISSED_VERSION_KEY,
  SNOOZE_UNTIL_KEY,
  dismissVersion,
  isUpdateDismissed,
  snoozeReminders,
  updateCheckDue,
} from "../../src/update/reminders";
import type { InstalledApp, ProfileV2 } from "../../src/types";

const HOUR = 3_600_000;
const NOW = 1_800_000_000_000;

describe("update reminders", () => {
  afterEach(() => localStorage.clear());

  it.each([
    [{}, true],
    [{ [CHECKED_AT_KEY]: String(NOW - 5 * HOUR) }, false],
    [{ [CHECKED_AT_KEY]: String(NOW - 7 * HOUR) }, true],
    [{ [CHECKED_AT_KEY]: "garbage" }, true],
    [{ [SNOOZE_UNTIL_KEY]: String(NOW + HOUR) }, false],
    [{ [SNOOZE_UNTIL_KEY]: String(NOW - 1) }, true],
    [{ [SNOOZE_UNTIL_KEY]: "soon", [CHECKED_AT_KEY]: String(NOW - 7 * HOUR) }, true],
  ])("storage %j makes a check due: %s", (stored, due) => {
    for (const [k, v] of Object.entries(stored)) localStorage.setItem(k, v);
    expect(updateCheckDue(NOW)).toBe(due);
  });

  it("snoozes for a day", () => {
    snoozeReminders(NOW);
    expect(localStorage.getItem(SNOOZE_UNTIL_KEY)).toBe(String(NOW + 24 * HOUR));
    expect(updateCheckDue(NOW + 23 * HOUR)).toBe(false);
    expect(updateCheckDue(NOW + 25 * HOUR)).toBe(true);
  });

  it("dismisses exactly one version", () => {
    dismissVersion("2.6.0");
    expect(localStorage.getItem(DISMISSED_VERSION_KEY)).toBe("2.6.0");
    expect(isUpdateDismissed({ availableVersion: "2.6.0" })).toBe(true);
    expect(isUpdateDismissed({ availableVersion: "2.6.1" })).toBe(false);
    expect(isUpdateDismissed({ availableVersion: "" })).toBe(false);
  });
});

describe("settings patches per control", () => {
  const s = (over: object = {}) => ({
    splitTunneling: false,
    splitMode: "off",
    splitSites: ["a.ru"],
    autoConnect: false,
    launchOnBoot: true,
    ...over,
  });

  it.each([
    ["mode card tun", patches.connectionMode("tun"), { connectionMode: "tun" }],
    ["auto-connect switch", patches.autoConnect(s()), { autoConnect: true }],
    ["start-up switch", patches.launchOnBoot(s()), { launchOnBoot: false }],
    ["split switch on", patches.splitSwitch(s()), { splitTunneling: true, splitMode: "exclude" }],
    ["split switch off", patches.splitSwitch(s({ splitTunneling: true, splitMode: "exclude" })), { splitTunneling: false, splitMode: "off" }],
    ["strip off", patches.splitModeOff(), { splitMode: "off", splitTunneling: false }],
    ["strip exclude", patches.splitModeExclude(), { splitMode: "exclude", splitTunneling: true }],
    ["apply apps", patches.applyApps(s(), ["a.exe"]), { splitApps: ["a.exe"], splitTunneling: true, splitMode: "exclude" }],
    ["apply none while off", patches.applyApps(s(), []), { splitApps: [], splitTunneling: false, splitMode: "exclude" }],
    [
      "apply none while on",
      patches.applyApps(s({ splitTunneling: true, splitMode: "exclude" }), []),
      { splitApps: [], splitTunneling: true, splitMode: "exclude" },
    ],
    ["add site", patches.addSite(s(), "b.ru"), { splitSites: ["a.ru", "b.ru"], splitTunneling: true, splitMode: "exclude" }],
    ["remove site", patches.removeSite(s({ splitSites: ["a.ru", "b.ru", "a.ru"] }), "a.ru"), { splitSites: ["b.ru"] }],
  ])("%s", (_name, patch, expected) => {
    expect(patch).toEqual(expected);
  });

  it.each([
    ["https://www.Example.com/path?q=1", "example.com"],
    ["HTTPS://Example.com/", "https:"],
    ["  sub.site.ru  ", "sub.site.ru"],
    ["http://www.x.org", "x.org"],
    ["WWW.x.org", "www.x.org"],
    ["   ", ""],
  ])("normalizeSite(%j) is %j", (text, site) => {
    expect(normalizeSite(text)).toBe(site);
  });

  // The configuration builder's own table: the screen keeps the host it keeps, and refuses the
  // entries it drops.
  const builderTable = JSON.parse(readFileSync(join(__dirname, "../../../tests/config/split_sites.json"), "utf8")) as {
    cases: { entry: string; host: string | null }[];
  };
  it.each(builderTable.cases.map((c) => [c.entry, c.host] as const))("splitSiteHost(%j) is %j", (entry, host) => {
    expect(splitSiteHost(entry)).toBe(host);
  });
});

describe("installed applications", () => {
  const app = (over: Partial<InstalledApp>): InstalledApp => ({ name: "App", processName: "app.exe", path: "C:\\a\\app.exe", iconDataUrl: null, ...over });

  it.each([
    ["my_tool-beta.exe", "My Tool Beta"],
    ["code.EXE", "Code"],
    ["7zip..fm", "7zip Fm"],
    ["x__y", "X Y"],
    ["", ""],
  ])("prettyExecutableName(%j) is %j", (text, pretty) => {
    expect(prettyExecutableName(text)).toBe(pretty);
  });

  it.each([
    ["", true],
    ["  ", true],
    ["\uFFFD\uFFFD", true],
    ["ab\uFFFDc", false],
    ["????", true],
    ["Why???", false],
    ["Telegram", false],
  ])("isGarbledName(%j) is %s", (name, garbled) => {
    expect(isGarbledName(name)).toBe(garbled);
  });

  it("repairs names, drops blanks, keeps one row per process and prefers the one with an icon", () => {
    const rows = normalizeInstalledApps([
      app({ name: "????", processName: "my_tool-beta.exe", path: "C:\\t\\my_tool-beta.exe" }),
      app({ name: " Visual Studio Code ", processName: "Code.exe", path: "C:\\c\\Code.exe" }),
      app({ name: "Skip", processName: "" }),
      app({ name: "Code again", processName: "code.EXE", path: "D:/c/code.EXE", iconDataUrl: "data:image/png;base64,AA" }),
      app({ name: "Code third", processName: "CODE.exe", iconDataUrl: "data:image/png;base64,BB" }),
      app({ name: "\uFFFD\uFFFD", processName: "x.exe", path: "" }),
    ]);
    expect(rows.map((r) => [r.name, r.processName, r.iconDataUrl])).toEqual([
      ["My Tool Beta", "my_tool-beta.exe", null],
      ["Code again", "code.EXE", "data:image/png;base64,AA"],
      ["X", "x.exe", null],
    ]);
  });

  it("keeps at most 220 rows", () => {
    const many = Array.from({ length: 300 }, (_, i) => app({ processName: `p${i}.exe` }));
    expect(normalizeInstalledApps(many)).toHaveLength(220);
  });

  it("lists earlier choices that are no longer installed first and toggles ignoring case", () => {
    const installed = [app({ name: "Telegram", processName: "Telegram.exe" })];
    const rows = pickerRows(["telegram.EXE", "old.exe"], installed);
    expect(rows.map((r) => [r.name, r.path])).toEqual([
      ["old.exe", ""],
      ["Telegram", "C:\\a\\app.exe"],
    ]);
    expect(filterPickerRows(rows, " TELE ")).toHaveLength(1);
    expect(toggleApp(["telegram.EXE", "x.exe", "TELEGRAM.exe"], "Telegram.exe")).toEqual(["x.exe"]);
    expect(toggleApp(["x.exe"], "Telegram.exe")).toEqual(["x.exe", "Telegram.exe"]);
  });
});

describe("update centre and about texts", () => {
  const sha = "a".repeat(64);
  it.each([
    ["idle", null, "Обновления ZILVO VPN", false, "—"],
    ["checking", null, "Проверяем обновления…", false, "—"],
    ["checkFailed", null, "Не удалось проверить обновления", false, "—"],
    ["idle", { status: "unavailable" }, "Не удалось проверить обновления", false, "—"],
    ["idle", { status: "ok", updateRequired: false }, "У вас свежая версия", false, "Актуально"],
    ["idle", { status: "ok", updateRequired: true, availableVersion: "2.6.0", downloadUrl: "u", sha256: sha }, "Вышла новая версия", true, "v2.6.0"],
    ["idle", { status: "ok", updateRequired: true, availableVersion: "2.6.0", downloadUrl: "u", sha256: sha.slice(1) }, "Вышла новая версия", false, "v2.6.0"],
    ["installing", { status: "ok", updateRequired: true, downloadUrl: "u", sha256: sha }, "Готовим обновление", true, "Актуально"],
    ["installFailed", { status: "ok", updateRequired: true, downloadUrl: "u", sha256: sha }, "Обновление не установилось", true, "Актуально"],
  ] as const)("%s with %j: %s", (action, reply, headline, installable, available) => {
    const view = updateView(action, reply);
    expect(view.headline).toBe(headline);
    expect(view.installable).toBe(installable);
    expect(view.available).toBe(available);
  });

  it("an update without a digest is not installable on the about screen", () => {
    expect(isInstallable({ updateRequired: true, downloadUrl: "u", sha256: "x" })).toBe(true);
    expect(isInstallable({ updateRequired: true, downloadUrl: "u", sha256: null })).toBe(false);
  });

  it.each([
    [{ status: "ok", updateRequired: true, availableVersion: "2.6.0" }, "Доступна версия 2.6.0."],
    [{ status: "ok", updateRequired: true, availableVersion: null }, "Доступна новая версия."],
    [{ status: "ok", updateRequired: true, availableVersion: " " }, "Доступна новая версия."],
    [{ status: "ok", updateRequired: true }, "Доступна новая версия."],
    [{ status: "ok", updateRequired: false }, "У вас последняя версия."],
    [{ status: "unavailable", updateRequired: true }, "Не удалось проверить обновления. Попробуйте позже."],
  ] as const)("the about screen reads %j as %s", (reply, text) => {
    expect(aboutCheckMessage(reply)).toBe(text);
  });
});

describe("profile values", () => {
  const future = "2999-01-05T00:00:00Z";
  const past = "2001-01-05T00:00:00Z";
  const p = (user: object = {}, rest: object = {}): ProfileV2 => ({ user, ...rest }) as ProfileV2;

  it.each([
    [p({ displayName: "!!! 🙂", handle: "bear" }), "bear"],
    [p({ displayName: "Мария", handle: "m" }), "Мария"],
    [p({ displayName: "—", handle: "__" }), "Пользователь ZILVO"],
    [null, "Пользователь ZILVO"],
  ])("display name of %j", (profile, name) => {
    expect(displayNameOf(profile)).toBe(name);
  });

  it.each([
    [p({ subscriptionStatus: "ACTIVE" }), false],
    [p({ subscriptionStatus: "active" }), true],
    [p({ subscriptionStatus: "gold", expiresAt: future }), true],
    [p({ subscriptionStatus: "active", expiresAt: past }), false],
    [p({ subscriptionStatus: "expired", expiresAt: future }), false],
    [p({}, { subscription: { status: "trial", endsAt: "not a date" } }), true],
    [null, false],
  ])("plan of %j is active: %s", (profile, active) => {
    expect(isPlanActive(profile)).toBe(active);
  });

  it("tariff, client id and dates", () => {
    expect(tariffTitleOf(p({ subscriptionTariff: "plus" }))).toBe("ZILVO Plus");
    expect(tariffTitleOf(p({ subscriptionTariff: "gold" }))).toBe("Подписка ZILVO");
    expect(tariffTitleOf(p({ subscriptionTariff: "toString" }))).toBe("Подписка ZILVO");
    expect(clientIdOf(p({ clientId: "", externalUserId: "E1", telegramId: "T" }))).toBe("E1");
    expect(dateTextOf(p({}, { subscription: { endsAt: "garbage" } }))).toBe("Срок не указан");
    expect(dateTextOf(p({ expiresAt: "2030-03-14T12:00:00Z" }))).toMatch(/14 мар\.? 2030/);
  });

  it.each([
    [1536, "1,5 КБ"],
    [0, "0 Б"],
    [5 * 1024 ** 5, "5120 ТБ"],
    [1024 ** 3, "1 ГБ"],
  ])("traffic %d shows as %s", (n, text) => {
    expect(formatTraffic(n).replace(/\u00a0/g, " ")).toBe(text);
  });

  it("traffic share is capped and needs a positive limit", () => {
    expect(trafficShareOf(p({ trafficUsedBytes: 300, trafficLimitBytes: 100 }))).toBe(100);
    expect(trafficShareOf(p({ trafficUsedBytes: 25, trafficLimitBytes: 100 }))).toBe(25);
    expect(trafficShareOf(p({ trafficUsedBytes: 25, trafficLimitBytes: 0 }))).toBeNull();
    expect(trafficUsedOf(p({ trafficUsedBytes: -1 }))).toBeNull();
  });

  it("lists the current device once and first, and drops keyless entries", () => {
    const profile = p({}, {
      currentDevice: { id: "d1", name: "This PC" },
      devices: [{ id: "d0", label: "Old" }, { id: "d1", name: "This PC again" }, {}, { fingerprint: "f", platform: "Android" }],
    });
    expect(deviceListOf(profile).map((d) => [d.key, d.name, d.current])).toEqual([
      ["d1", "This PC", true],
      ["d0", "Old", false],
      ["f", "Устройство", false],
    ]);
    expect(deviceCountOf(profile)).toBe(3);
    expect(deviceCountOf({ ...profile, deviceAccess: { used: 5 } })).toBe(5);
  });
});

describe("sign-in helpers", () => {
  it.each([
    ["network_error", "Нет соединения. Проверьте интернет и попробуйте снова."],
    ["device_limit", "Достигнут лимит устройств. Освободите место в личном кабинете."],
    ["storage_error", "Не удалось сохранить вход. Проверьте, доступно ли хранилище паролей системы."],
    ["access_denied", "Вход для этого устройства недоступен. Проверьте устройства в личном кабинете."],
    ["revoked", "Вход отменён. Создайте новый запрос."],
    ["server_error", "Сервис входа временно недоступен. Попробуйте ещё раз."],
    ["constructor", "Сервис входа временно недоступен. Попробуйте ещё раз."],
  ])("%s reads %s", (word, text) => {
    expect(authErrorText(word)).toBe(text);
  });

  it("maps thrown errors by their message and anything else to the generic text", () => {
    expect(authErrorText(new Error("network_error"))).toBe("Нет соединения. Проверьте интернет и попробуйте снова.");
    expect(authErrorText(undefined)).toBe("Сервис входа временно недоступен. Попробуйте ещё раз.");
  });

  it("makes 43-character URL-safe attempt ids", () => {
    const spy = vi.spyOn(crypto, "getRandomValues");
    const id = newCodeAttemptId();
    expect(id).toMatch(/^[A-Za-z0-9_-]{43}$/);
    expect(spy).toHaveBeenCalled();
    const fixed = { getRandomValues: <T extends ArrayBufferView>(a: T) => (new Uint8Array(a.buffer).fill(0xfb), a) } as Crypto;
    expect(newCodeAttemptId(fixed)).toBe(Buffer.alloc(32, 0xfb).toString("base64url"));
  });

  it.each([
    ["12-34 ab56", "123456"],
    ["1234567", "123456"],
    ["x", ""],
  ])("digitsOnly(%j) is %j", (text, digits) => {
    expect(digitsOnly(text)).toBe(digits);
  });

  it("counts seconds up and formats the QR countdown", () => {
    expect(secondsUntil(10_001, 0)).toBe(11);
    expect(secondsUntil(0, 5000)).toBe(0);
    expect(qrCountdown(299)).toBe("4:59");
    expect(qrCountdown(5)).toBe("0:05");
  });

  it("needs all six request members", () => {
    const full = { selector: "s", secret: "x", telegramUrl: "t", websiteUrl: "w", expiresAt: "e", pollAfterMs: 1500 };
    expect(requestOf(full)).toEqual(full);
    expect(requestOf({ ...full, secret: "" })).toBeNull();
    expect(requestOf({ ...full, pollAfterMs: undefined })).toBeNull();
  });

  it("greets by name", () => {
    expect(successHeading("code", "Оля")).toBe("Вход подтверждён!");
    expect(successHeading("methods", "  Оля ")).toBe("С возвращением, Оля!");
    expect(successHeading("methods", " ")).toBe("Добро пожаловать в ZILVO");
  });
});
