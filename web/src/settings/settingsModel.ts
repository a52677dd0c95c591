import type { DesktopSettings, InstalledApp, SettingsPatch } from "../types";

type S = Pick<DesktopSettings, "splitTunneling" | "splitMode" | "splitSites" | "autoConnect" | "launchOnBoot">;

export const patches = {
  connectionMode: (mode: "tun" | "proxy"): SettingsPatch => ({ connectionMode: mode }),
  autoConnect: (s: S): SettingsPatch => ({ autoConnect: !s.autoConnect }),
  launchOnBoot: (s: S): SettingsPatch => ({ launchOnBoot: !s.launchOnBoot }),
  splitSwitch: (s: S): SettingsPatch => ({
    splitTunneling: !s.splitTunneling,
    splitMode: s.splitTunneling ? "off" : "exclude",
  }),
  splitModeOff: (): SettingsPatch => ({ splitMode: "off", splitTunneling: false }),
  splitModeExclude: (): SettingsPatch => ({ splitMode: "exclude", splitTunneling: true }),
  applyApps: (s: S, selection: string[]): SettingsPatch => ({
    splitApps: selection,
    splitTunneling: selection.length > 0 ? true : s.splitTunneling,
    splitMode: s.splitMode === "off" ? "exclude" : s.splitMode,
  }),
  addSite: (s: S, site: string): SettingsPatch => ({
    splitSites: s.splitSites.includes(site) ? s.splitSites : [...s.splitSites, site],
    splitTunneling: true,
    splitMode: s.splitMode === "off" ? "exclude" : s.splitMode,
  }),
  removeSite: (s: S, site: string): SettingsPatch => ({ splitSites: s.splitSites.filter((entry) => entry !== site) }),
};

export function normalizeSite(text: string): string {
  let site = text.trim();
  site = site.replace(/^https?:\/\//, "");
  site = site.replace(/^www\./, "");
  const slash = site.indexOf("/");
  if (slash >= 0) site = site.slice(0, slash);
  return site.toLowerCase();
}

const stripRepeated = (text: string, prefix: string) => {
  while (text.startsWith(prefix)) text = text.slice(prefix.length);
  return text;
};

/**
 * The host the configuration builder keeps of a `splitSites` entry, or null when it drops the
 * entry: the builder's own rule, so the screen takes no site that would never reach the core.
 */
export function splitSiteHost(entry: string): string | null {
  let text = entry.replace(/^\p{White_Space}+|\p{White_Space}+$/gu, "");
  for (const prefix of ["http://", "https://", "www."]) text = stripRepeated(text, prefix);
  text = text.replace(/^\/+|\/+$/g, "");
  let host = text.toLowerCase();
  const slash = host.indexOf("/");
  if (slash >= 0) host = host.slice(0, slash);
  return host.includes(".") ? host : null;
}

export const BAD_SITE_TEXT = "Это не адрес сайта. Пример: example.com";

export function prettyExecutableName(text: string): string {
  const stem = text.replace(/\.exe$/i, "");
  const spaced = stem.replace(/[_.-]+/g, " ").trim();
  let out = "";
  for (let i = 0; i < spaced.length; i++) {
    const ch = spaced[i];
    const prev = i === 0 ? "" : spaced[i - 1];
    const atWordStart = i === 0 || !/[A-Za-z0-9_]/.test(prev);
    out += atWordStart && /[a-z]/.test(ch) ? ch.toUpperCase() : ch;
  }
  return out;
}

export function isGarbledName(name: string): boolean {
  if (name.trim() === "") return true;
  const replacements = [...name].filter((c) => c === "\uFFFD").length;
  const questions = [...name].filter((c) => c === "?").length;
  return replacements >= 2 || questions >= 4;
}

const baseName = (path: string) => path.slice(Math.max(path.lastIndexOf("\\"), path.lastIndexOf("/")) + 1);

export const MAX_INSTALLED_APPS = 220;

export function normalizeInstalledApps(rows: InstalledApp[]): InstalledApp[] {
  const kept: InstalledApp[] = [];
  const byProcess = new Map<string, number>();
  for (const row of rows) {
    const fallback = prettyExecutableName(baseName(row.path ?? "")) || prettyExecutableName(row.processName ?? "") || "Приложение";
    const name = isGarbledName(row.name ?? "") ? fallback : (row.name ?? "").trim();
    if (!row.processName) continue;
    const key = row.processName.toLowerCase();
    const normalised: InstalledApp = { ...row, name };
    const at = byProcess.get(key);
    if (at === undefined) {
      byProcess.set(key, kept.length);
      kept.push(normalised);
    } else if (!kept[at].iconDataUrl && row.iconDataUrl) {
      kept[at] = normalised;
    }
  }
  return kept.slice(0, MAX_INSTALLED_APPS);
}

export const containsIgnoringCase = (list: string[], name: string) =>
  list.some((entry) => entry.toLowerCase() === name.toLowerCase());

export function toggleApp(selection: string[], processName: string): string[] {
  if (containsIgnoringCase(selection, processName)) {
    return selection.filter((entry) => entry.toLowerCase() !== processName.toLowerCase());
  }
  return [...selection, processName];
}

export function pickerRows(selection: string[], installed: InstalledApp[]): InstalledApp[] {
  const made = selection
    .filter((entry) => !installed.some((app) => app.processName.toLowerCase() === entry.toLowerCase()))
    .map((entry) => ({ name: entry, processName: entry, path: "", iconDataUrl: null }));
  return [...made, ...installed];
}

export function filterPickerRows(rows: InstalledApp[], search: string): InstalledApp[] {
  const needle = search.trim().toLowerCase();
  if (!needle) return rows;
  return rows.filter((row) => `${row.name} ${row.processName}`.toLowerCase().includes(needle));
}

export const isSha256 = (text: string | null | undefined) => typeof text === "string" && /^[0-9a-fA-F]{64}$/.test(text);
