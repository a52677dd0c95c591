import type { CoreRuntimeState, LegacyDevice, ProfileV2 } from "../types";

const nonEmpty = (...texts: (string | null | undefined)[]) => {
  for (const t of texts) if (typeof t === "string" && t !== "") return t;
  return null;
};

const hasLetterOrNumber = (text: string | null | undefined) => typeof text === "string" && /[\p{L}\p{N}]/u.test(text);

export function displayNameOf(profile: ProfileV2 | null): string {
  const user = profile?.user;
  for (const candidate of [user?.displayName, user?.handle]) if (hasLetterOrNumber(candidate)) return candidate!;
  return "Пользователь ZILVO";
}

export const clientIdOf = (profile: ProfileV2 | null) =>
  nonEmpty(profile?.user?.clientId, profile?.user?.externalUserId, profile?.user?.telegramId);

export function endDateOf(profile: ProfileV2 | null): Date | null {
  const text = nonEmpty(profile?.subscription?.endsAt, profile?.user?.expiresAt);
  if (!text) return null;
  const date = new Date(text);
  return Number.isNaN(date.getTime()) ? null : date;
}

export const subscriptionWordOf = (profile: ProfileV2 | null) =>
  nonEmpty(profile?.subscription?.status, profile?.user?.subscriptionStatus);

const refusedWords = new Set(["blocked", "expired", "disabled", "inactive", "cancelled"]);
const activeWords = new Set(["active", "trial", "expiring_soon", "paid"]);

export function isPlanActive(profile: ProfileV2 | null, now: Date = new Date()): boolean {
  if (!profile) return false;
  const word = subscriptionWordOf(profile);
  if (word && refusedWords.has(word)) return false;
  const end = endDateOf(profile);
  if (end) return end.getTime() > now.getTime();
  return word !== null && activeWords.has(word);
}

export const tariffTitles: Readonly<Record<string, string>> = {
  standard: "ZILVO Standard",
  plus: "ZILVO Plus",
  trial: "Пробный доступ",
};

export function tariffTitleOf(profile: ProfileV2 | null): string {
  const tariff = profile?.user?.subscriptionTariff;
  return (tariff && Object.hasOwn(tariffTitles, tariff) && tariffTitles[tariff]) || "Подписка ZILVO";
}

const russianDate = new Intl.DateTimeFormat("ru-RU", { day: "numeric", month: "short", year: "numeric" });

export function dateTextOf(profile: ProfileV2 | null): string {
  const end = endDateOf(profile);
  return end ? russianDate.format(end) : "Срок не указан";
}

export function trafficUsedOf(profile: ProfileV2 | null): number | null {
  const used = profile?.user?.trafficUsedBytes;
  return typeof used === "number" && Number.isFinite(used) && used >= 0 ? used : null;
}

export function trafficShareOf(profile: ProfileV2 | null): number | null {
  const used = trafficUsedOf(profile);
  const limit = profile?.user?.trafficLimitBytes;
  if (used === null || typeof limit !== "number" || !(limit > 0)) return null;
  return Math.min(100, (used / limit) * 100);
}

export interface DeviceEntry {
  key: string;
  name: string;
  platform: string;
  current: boolean;
}

export function deviceListOf(profile: ProfileV2 | null): DeviceEntry[] {
  const entries: DeviceEntry[] = [];
  const seen = new Set<string>();
  const add = (device: Partial<LegacyDevice> | null | undefined, current: boolean) => {
    if (!device) return;
    const key = nonEmpty(device.id, device.fingerprint, device.name, device.label);
    if (key === null || seen.has(key)) return;
    seen.add(key);
    entries.push({
      key,
      name: nonEmpty(device.name, device.label) ?? "Устройство",
      platform: device.platform ?? "",
      current,
    });
  };
  add(profile?.currentDevice as Partial<LegacyDevice> | null | undefined, true);
  for (const device of profile?.devices ?? []) add(device, false);
  return entries;
}

export function deviceCountOf(profile: ProfileV2 | null): number {
  const used = profile?.deviceAccess?.used;
  return typeof used === "number" ? used : deviceListOf(profile).length;
}

export const isMobilePlatform = (platform: string) => /android|ios|iphone/i.test(platform);

export const isConnected = (runtime: CoreRuntimeState | null) => runtime?.status === "Connected";

const trafficUnits = ["Б", "КБ", "МБ", "ГБ", "ТБ"];
const trafficNumber = new Intl.NumberFormat("ru-RU", { maximumFractionDigits: 1, useGrouping: "min2" } as Intl.NumberFormatOptions);

export function formatTraffic(n: number): string {
  const e = Math.min(4, Math.max(0, Math.floor(Math.log(Math.max(n, 1)) / Math.log(1024))));
  return `${trafficNumber.format(n / 1024 ** e)} ${trafficUnits[e]}`;
}
