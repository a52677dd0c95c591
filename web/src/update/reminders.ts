import type { UpdateInfo } from "../types";

export const CHECKED_AT_KEY = "zilvo-desktop-update-checked-at";
export const SNOOZE_UNTIL_KEY = "zilvo-desktop-update-snooze-until";
export const DISMISSED_VERSION_KEY = "zilvo-desktop-update-dismissed-version";

export const CHECK_DELAY_MS = 3600;
export const CHECK_INTERVAL_MS = 6 * 60 * 60 * 1000;
export const SNOOZE_MS = 24 * 60 * 60 * 1000;

function readNumber(key: string): number {
  let raw: string | null = null;
  try {
    raw = localStorage.getItem(key);
  } catch {
    raw = null;
  }
  return raw === null ? 0 : Number(raw);
}

function write(key: string, value: string) {
  try {
    localStorage.setItem(key, value);
  } catch {
    // storage refused: the reminder simply comes back sooner
  }
}

export function updateCheckDue(now: number = Date.now()): boolean {
  const snooze = readNumber(SNOOZE_UNTIL_KEY);
  if (Number.isFinite(snooze) && snooze > now) return false;
  const checkedAt = readNumber(CHECKED_AT_KEY);
  return !Number.isFinite(checkedAt) || now - checkedAt > CHECK_INTERVAL_MS;
}

export function isUpdateDismissed(info: UpdateInfo): boolean {
  if (!info.availableVersion) return false;
  let stored: string | null = null;
  try {
    stored = localStorage.getItem(DISMISSED_VERSION_KEY);
  } catch {
    stored = null;
  }
  return stored === info.availableVersion;
}

export const rememberChecked = (now: number = Date.now()) => write(CHECKED_AT_KEY, String(now));
export const snoozeReminders = (now: number = Date.now()) => write(SNOOZE_UNTIL_KEY, String(now + SNOOZE_MS));
export const dismissVersion = (version: string) => write(DISMISSED_VERSION_KEY, version);
