import { describe, expect, it } from "vitest";
import {
  connectionLabel,
  connectionView,
  heroState,
  isDeviceLocked,
  isSubscriptionLocked,
  lockReason,
  powerButtonLabel,
  selectedRouteOf,
  serviceBadgeText,
  type ViewState,
} from "../../src/home/connection";
import { formatSessionBytes, formatSessionTime, formatRateMbps, sparklinePaths } from "../../src/home/format";
import { emptyLatencyState, mergeLatencies } from "../../src/home/latency";
import {
  buildServerList,
  filterServers,
  flagCodeOf,
  flagGlyph,
  searchNeedle,
  serverDisplay,
  serverFlagCode,
  sortServers,
} from "../../src/home/servers";
import { flagImages } from "../../src/home/flags";
import type { ProfileV2, ZilvoServer } from "../../src/types";

const t = [{ id: "t", mode: "reality", protocol: "vless" }];

describe("connection view", () => {
  it.each([
    ["Disconnected", null, "off"],
    ["Preparing", null, "preparing"],
    ["Connecting", null, "connecting"],
    ["Connected", null, "connected"],
    ["Reconnecting", null, "reconnecting"],
    ["Disconnecting", null, "disconnecting"],
    ["WaitingForNetwork", null, "noInternet"],
    ["Repairing", null, "repairing"],
    ["Error", "xray process failed: exit 23", "error"],
    ["Connecting", "No Internet route", "noInternet"],
    ["Connected", "INTERNET probe failed", "noInternet"],
    ["Something", null, "off"],
  ])("status %s with error %s is %s", (status, lastError, view) => {
    expect(connectionView({ status, lastError })).toBe(view);
  });

  it("is off without a runtime record", () => {
    expect(connectionView(null)).toBe("off");
  });

  it.each<[ViewState, string, string, string, string]>([
    ["connected", "connected", "Подключено", "Активен", "Отключить VPN"],
    ["preparing", "connecting", "Подготовка…", "Подготовка…", "Отменить подключение"],
    ["connecting", "connecting", "Подключение…", "Подключение…", "Отменить подключение"],
    ["reconnecting", "connecting", "Переподключение…", "Переподключение…", "Отменить подключение"],
    ["repairing", "connecting", "Восстановление…", "Восстановление…", "Отменить подключение"],
    ["disconnecting", "connecting", "Отключение…", "Отключение…", "Отключение VPN"],
    ["noInternet", "error", "Нет соединения", "Отключён", "Подключить VPN"],
    ["error", "error", "Ошибка связи", "Отключён", "Подключить VPN"],
    ["off", "disconnected", "Отключено", "Отключён", "Подключить VPN"],
  ])("%s: hero %s, text %s, badge %s, button %s", (view, hero, text, badge, button) => {
    expect(heroState(view)).toBe(hero);
    expect(connectionLabel(view)).toBe(text);
    expect(serviceBadgeText(view)).toBe(badge);
    expect(powerButtonLabel(view, false)).toBe(button);
  });

  it("labels a disabled button, except while disconnecting", () => {
    expect(powerButtonLabel("connected", true)).toBe("Подключение недоступно");
    expect(powerButtonLabel("disconnecting", true)).toBe("Отключение VPN");
  });
});

describe("locks", () => {
  const withSub = (status: string | null, userSub?: string, userStatus?: string): ProfileV2 => ({
    subscription: status === null ? null : { status },
    user: { subscriptionStatus: userSub, status: userStatus },
  });

  it.each([
    [withSub("Expired"), true],
    [withSub("CANCELLED"), true],
    [withSub("active"), false],
    [withSub("", "inactive"), true],
    [withSub(null, "disabled"), true],
    [withSub("active", "expired"), false],
    [withSub("active", undefined, "banned"), true],
    [withSub("trial", undefined, "active"), false],
  ])("subscription lock of %j is %s", (profile, locked) => {
    expect(isSubscriptionLocked(profile)).toBe(locked);
  });

  it.each([
    [{ canUseDesktop: false }, true],
    [{ canUseDesktop: true }, false],
    [{ deviceRevoked: true }, true],
    [{ deviceLimitExceeded: true }, true],
    [{ rebindRequired: true }, true],
    [{ status: "LIMIT_EXCEEDED" }, true],
    [{ status: "active" }, false],
    [{}, false],
  ])("device lock of %j is %s", (deviceAccess, locked) => {
    expect(isDeviceLocked({ deviceAccess })).toBe(locked);
  });

  it("names the subscription first and locks nothing without a profile", () => {
    expect(lockReason({ subscription: { status: "expired" }, deviceAccess: { canUseDesktop: false } })).toBe("Нужна подписка");
    expect(lockReason({ subscription: { status: "active" }, deviceAccess: { canUseDesktop: false } })).toBe("Устройство без доступа");
    expect(lockReason(null)).toBeNull();
  });

  it.each([
    [null, { serverCode: "auto", transportMode: "auto" }],
    [{ selectedServerCode: "", selectedTransportMode: "", selectedTransportId: "  " }, { serverCode: "auto", transportMode: "auto" }],
    [{ selectedServerCode: "de", selectedTransportMode: "reality", selectedTransportId: " t1 " }, { serverCode: "de", transportMode: "reality", transportId: "t1" }],
  ])("selected route of %j", (settings, route) => {
    expect(selectedRouteOf(settings)).toEqual(route);
  });
});

describe("ping loop merge", () => {
  it("keeps a shown value through two misses and clears it on the third; a success resets", () => {
    let state = { latencies: {}, misses: {} } as Parameters<typeof mergeLatencies>[0];
    state = mergeLatencies(state, [{ code: "a", latencyMs: 40 }, { code: "b", latencyMs: 90 }]);
    const seen: (number | null | undefined)[] = [];
    for (let i = 0; i < 3; i++) {
      state = mergeLatencies(state, [{ code: "a", latencyMs: null }]);
      seen.push(state.latencies.a);
    }
    expect(seen).toEqual([40, 40, null]);
    expect(state.latencies.b).toBe(90);
    state = mergeLatencies(state, [{ code: "a", latencyMs: 35 }]);
    state = mergeLatencies(state, [{ code: "a", latencyMs: null }, { code: "gone", latencyMs: 5 }]);
    expect(state.latencies).toEqual({ a: 35, b: 90, gone: 5 });
  });

  it.each(["constructor", "__proto__", "toString", "hasOwnProperty"])("treats the server code %s as a plain key", (code) => {
    let state = emptyLatencyState();
    state = mergeLatencies(state, [{ code, latencyMs: 40 }]);
    expect(state.latencies[code]).toBe(40);
    const seen: (number | null | undefined)[] = [];
    for (let i = 0; i < 3; i++) {
      state = mergeLatencies(state, [{ code, latencyMs: null }]);
      seen.push(state.latencies[code]);
    }
    expect(seen).toEqual([40, 40, null]);
  });
});

describe("server presentation", () => {
  const server = (over: Partial<ZilvoServer>): ZilvoServer => ({ code: "x", title: "", transports: t, ...over });

  it("built-in codes win over the profile's values", () => {
    expect(serverDisplay(server({ code: "nl-ams-v4", title: "Other", sortOrder: 99 }))).toEqual({
      code: "nl-ams-v4",
      title: "Нидерланды 01",
      country: "nl",
      hint: "Амстердам · прямое подключение",
      order: 2,
    });
  });

  it.each(["constructor", "__proto__", "toString", "hasOwnProperty"])("a server coded %s is no built-in", (code) => {
    expect(serverDisplay(server({ code, title: "Свой", city: "Рига" }))).toEqual({
      code,
      title: "Свой",
      country: "zilvo",
      hint: "Рига · защищённое подключение",
      order: 100,
    });
  });

  it.each([
    [{ title: " Title ", serverLabel: "L" }, "Title"],
    [{ title: " ", serverLabel: "Label" }, "Label"],
    [{ title: "", label: "lbl" }, "lbl"],
    [{ title: "", country: "Germany" }, "Germany"],
    [{ code: "solo", title: "" }, "solo"],
  ])("title of %j is %s", (over, title) => {
    expect(serverDisplay(server(over)).title).toBe(title);
  });

  it("hint and order of other servers", () => {
    expect(serverDisplay(server({ city: "Рига" }))).toMatchObject({ hint: "Рига · защищённое подключение", order: 100 });
    expect(serverDisplay(server({ sortOrder: -3 }))).toMatchObject({ hint: "Защищённое подключение", order: -3 });
  });

  it.each([
    [{ flag: "DE" }, "de"],
    [{ flag: "🇫🇷" }, "fr"],
    [{ flag: "xyz", country: "se" }, "se"],
    [{ country: "Germany" }, "de"],
    [{ country: "Германия" }, "de"],
    [{ code: "xx-test" }, "xx"],
    [{ code: "ab_cd" }, "ab"],
    [{ code: "solo" }, "zilvo"],
  ])("flag code of %j is %s", (over, code) => {
    expect(serverFlagCode(server(over))).toBe(code);
  });

  it.each([
    ["  GB ", "gb"],
    ["🇯🇵", "jp"],
    ["g1", null],
    ["ger", null],
    [null, null],
  ])("flagCodeOf(%s) is %s", (text, code) => {
    expect(flagCodeOf(text)).toBe(code);
  });

  it.each([
    ["media", "▶"],
    ["xx", "🇽🇽"],
    ["zilvo", "Z"],
  ])("flag glyph of %s", (code, glyph) => {
    expect(flagGlyph(code)).toBe(glyph);
  });

  it("carries a flag image for each of the sixty codes", () => {
    expect(Object.keys(flagImages)).toHaveLength(60);
    expect(flagImages.de).toBeTruthy();
    expect(flagImages.media).toBeUndefined();
  });

  const profile: ProfileV2 = {
    servers: [
      server({ code: "zz-b", title: "Бета", sortOrder: 50 }),
      server({ code: "nl-ams-v3" }),
      server({ code: "nl-ams-v4" }),
      server({ code: "zz-a", title: "Альфа", sortOrder: 50 }),
      server({ code: "none", title: "Без транспорта", transports: [] }),
    ],
  };

  it("orders by order, then title, and leaves out servers without transports", () => {
    expect(buildServerList(profile).map((r) => r.code)).toEqual(["nl-ams-v4", "nl-ams-v3", "zz-a", "zz-b"]);
    expect(buildServerList(null)).toEqual([]);
  });

  it("searches titles, codes and hidden hints", () => {
    const rows = buildServerList(profile);
    expect(filterServers(rows, searchNeedle(" АМСТЕРДАМ ")).map((r) => r.code)).toEqual(["nl-ams-v4", "nl-ams-v3"]);
    expect(filterServers(rows, searchNeedle("zz-")).map((r) => r.code)).toEqual(["zz-a", "zz-b"]);
    expect(filterServers(rows, "")).toBe(rows);
  });

  it("sorts by latency with unmeasured last in list order, and by name", () => {
    const rows = buildServerList(profile);
    const byPing = sortServers(rows, "ping", { "zz-b": 20, "nl-ams-v3": 80, "zz-a": null });
    expect(byPing.map((r) => r.code)).toEqual(["zz-b", "nl-ams-v3", "nl-ams-v4", "zz-a"]);
    expect(sortServers(rows, "name", {}).map((r) => r.title)).toEqual(["Альфа", "Бета", "Нидерланды 01", "Нидерланды 02"]);
    expect(sortServers(rows, "default", {})).toBe(rows);
  });
});

describe("session figures", () => {
  it.each([
    [999, "999 Б"],
    [1000, "1 КБ"],
    [1_500_000, "1,5 МБ"],
    [2_345_000_000, "2,3 ГБ"],
    [0, "0 Б"],
  ])("%d bytes show as %s", (n, text) => {
    expect(formatSessionBytes(n).replace(/\u00a0/g, " ")).toBe(text);
  });

  it.each([
    [3725, "01:02:05"],
    [360_000, "100:00:00"],
    [0, "00:00:00"],
    [Number.NaN, "—"],
  ])("%d seconds show as %s", (s, text) => {
    expect(formatSessionTime(s)).toBe(text);
  });

  it("shows the download rate in megabits", () => {
    expect(formatRateMbps(125_000)).toBe("1");
    expect(formatRateMbps(2_400_000)).toBe("19,2");
  });

  it.each([
    [[], null],
    [[5], null],
    [[3, 3, 3], { line: "M 0 14 L 50 14 L 100 14", area: "M 0 14 L 50 14 L 100 14 L 100 22 L 0 22 Z" }],
    [[0, 10], { line: "M 0 17 L 100 2", area: "M 0 17 L 100 2 L 100 22 L 0 22 Z" }],
  ])("sparkline of %j", (values, paths) => {
    expect(sparklinePaths(values)).toEqual(paths);
  });
});
