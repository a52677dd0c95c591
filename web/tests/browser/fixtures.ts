import type { CoreRuntimeState, DesktopSettings, ProfileV2 } from "../../src/types";

const transport = (id: string) => ({ id, mode: "reality", protocol: "vless", capabilities: [] });

export const profile: ProfileV2 = {
  profileSchema: 2,
  app: null,
  user: {
    displayName: "Алексей Смирнов",
    handle: "alexsmirnov",
    clientId: "ZV-204815",
    subscriptionStatus: "active",
    status: "active",
    subscriptionTariff: "plus",
    expiresAt: "2031-03-14T00:00:00Z",
    trafficUsedBytes: 48_318_382_080,
    trafficLimitBytes: 214_748_364_800,
  },
  servers: [
    { code: "nl-ams-v4", title: "NL", transports: [transport("a")] },
    { code: "nl-ams-v3", title: "NL 2", transports: [transport("b")] },
    { code: "de-fra-v2", title: "DE", transports: [transport("c")] },
    { code: "tr-ank-v1", title: "TR", transports: [transport("d")] },
    { code: "fi-hel-1", title: "Финляндия", country: "fi", city: "Хельсинки", transports: [transport("e")] },
    { code: "kz-ala-1", title: "Казахстан", country: "Kazakhstan", transports: [transport("f")] },
    { code: "us-public-alias", title: "US", transports: [transport("g")] },
    { code: "jp-tok-alias", title: "JP", transports: [transport("h")] },
    { code: "solo", title: "", transports: [transport("i")] },
    { code: "empty-one", title: "Пустой", transports: [] },
  ],
  links: [],
  devices: [
    { id: "d1", name: "Рабочий ноутбук", platform: "windows", isCurrent: true },
    { id: "d2", name: "iPhone 15", platform: "iOS" },
    { id: "d3", name: "Домашний ПК", platform: "windows" },
  ],
  sessions: [],
  currentDevice: { id: "d1", name: "Рабочий ноутбук", platform: "linux", isCurrent: true },
  deviceAccess: { status: "active", canUseDesktop: true, used: 3, limit: 5 },
  subscription: { status: "active", endsAt: "2031-03-14T00:00:00Z" },
};

export const disconnected: CoreRuntimeState = {
  status: "Disconnected",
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
};

export const connected = (elapsed: number, download: number, total: number): CoreRuntimeState => ({
  ...disconnected,
  status: "Connected",
  selectedRoute: { serverCode: "de-fra-v2", transportId: "c", transportMode: "reality", protocol: "vless" },
  latencyMs: 42,
  downloadBps: download,
  uploadBps: 40_000,
  sessionDownloadBytes: total,
  sessionUploadBytes: Math.round(total / 9),
  connectedAt: "1760000000",
  sessionElapsedSeconds: elapsed,
  trafficAvailable: true,
});

export const settings: Partial<DesktopSettings> = {
  selectedServerCode: "de-fra-v2",
  selectedTransportMode: "auto",
  connectionMode: "tun",
  autoConnect: true,
  launchOnBoot: false,
  splitTunneling: true,
  splitMode: "exclude",
  splitApps: ["Telegram.exe", "steam.exe"],
  splitSites: ["sberbank.ru", "gosuslugi.ru", "yandex.ru"],
};

export const latencies = [
  { code: "nl-ams-v4", latencyMs: 38 },
  { code: "nl-ams-v3", latencyMs: 44 },
  { code: "de-fra-v2", latencyMs: 42 },
  { code: "tr-ank-v1", latencyMs: 71 },
  { code: "fi-hel-1", latencyMs: 55 },
  { code: "kz-ala-1", latencyMs: null },
  { code: "us-public-alias", latencyMs: 118 },
  { code: "jp-tok-alias", latencyMs: 203 },
];

export const signedInCommands = (overrides: Record<string, unknown> = {}) => ({
  vpn_get_status: disconnected,
  account_has_session: true,
  profile_cached: profile,
  profile_refresh: profile,
  settings_get: settings,
  settings_update: settings,
  vpn_measure_servers_tcp: latencies,
  update_check: { currentVersion: "2.5.1", availableVersion: null, updateRequired: false, status: "ok", mandatory: false },
  installed_apps_list: [],
  vpn_connect: null,
  vpn_disconnect: null,
  open_external_url: null,
  open_account_section: null,
  account_logout: null,
  ...overrides,
});
