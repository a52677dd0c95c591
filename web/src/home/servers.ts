import type { ProfileV2, ZilvoServer } from "../types";

export interface ServerRowData {
  code: string;
  title: string;
  country: string;
  hint: string;
  order: number;
}

type Builtin = Omit<ServerRowData, "code">;

// A Map, so that a server code such as "constructor" or "__proto__" is not taken for one of these.
export const builtinServers: ReadonlyMap<string, Builtin> = new Map([
  ["youtube-no-ads-alias", { title: "YouTube без рекламы", country: "media", hint: "Для просмотра видео", order: 1 }],
  ["nl-ams-v4", { title: "Нидерланды 01", country: "nl", hint: "Амстердам · прямое подключение", order: 2 }],
  ["nl-ams-v3", { title: "Нидерланды 02", country: "nl", hint: "Амстердам · прямое подключение", order: 3 }],
  ["de-fra-v2", { title: "Германия", country: "de", hint: "Франкфурт · прямое подключение", order: 4 }],
  ["tr-ank-v1", { title: "Турция", country: "tr", hint: "Анкара · прямое подключение", order: 5 }],
  ["us-public-alias", { title: "США", country: "us", hint: "", order: 6 }],
  ["gb-lon-alias", { title: "Великобритания", country: "gb", hint: "", order: 7 }],
  ["ch-zrh-alias", { title: "Швейцария", country: "ch", hint: "", order: 8 }],
  ["jp-tok-alias", { title: "Япония", country: "jp", hint: "", order: 9 }],
  ["sg-sin-alias", { title: "Сингапур", country: "sg", hint: "", order: 10 }],
  ["ae-dxb-alias", { title: "ОАЭ", country: "ae", hint: "", order: 11 }],
]);

const russianCollator = new Intl.Collator("ru");

const REGIONAL_A = 0x1f1e6;

export function flagCodeOf(text: string | null | undefined): string | null {
  const trimmed = (text ?? "").trim();
  const lowered = trimmed.toLowerCase();
  if (/^[a-z]{2}$/.test(lowered)) return lowered;
  const symbols = [...trimmed];
  if (symbols.length === 2) {
    const points = symbols.map((s) => s.codePointAt(0) ?? 0);
    if (points.every((p) => p >= REGIONAL_A && p <= REGIONAL_A + 25)) {
      return points.map((p) => String.fromCharCode(97 + p - REGIONAL_A)).join("");
    }
  }
  return null;
}

let regionIndex: Map<string, string> | null = null;

/** Localized region names (Russian, then English) to their lower-case two-letter codes. */
export function regionNameIndex(): Map<string, string> {
  if (regionIndex) return regionIndex;
  const index = new Map<string, string>();
  for (const locale of ["ru", "en"]) {
    let names: Intl.DisplayNames;
    try {
      names = new Intl.DisplayNames([locale], { type: "region", fallback: "none" });
    } catch {
      continue;
    }
    for (let a = 0; a < 26; a++) {
      for (let b = 0; b < 26; b++) {
        const pair = String.fromCharCode(65 + a, 65 + b);
        let name: string | undefined;
        try {
          name = names.of(pair);
        } catch {
          name = undefined;
        }
        if (name) index.set(name.toLowerCase(), pair.toLowerCase());
      }
    }
  }
  regionIndex = index;
  return index;
}

export function serverFlagCode(server: Pick<ZilvoServer, "code" | "flag" | "country">): string {
  const fromFlag = flagCodeOf(server.flag);
  if (fromFlag) return fromFlag;
  const fromCountry = flagCodeOf(server.country);
  if (fromCountry) return fromCountry;
  const country = (server.country ?? "").trim().toLowerCase();
  if (country) {
    const found = regionNameIndex().get(country);
    if (found) return found;
  }
  const prefix = /^([A-Za-z]{2})[-_]/.exec(server.code ?? "");
  if (prefix) return prefix[1].toLowerCase();
  return "zilvo";
}

const firstNonEmpty = (...texts: (string | null | undefined)[]) => {
  for (const t of texts) {
    const trimmed = (t ?? "").trim();
    if (trimmed) return trimmed;
  }
  return null;
};

export function serverDisplay(server: ZilvoServer): ServerRowData {
  const builtin = builtinServers.get(server.code);
  if (builtin) return { code: server.code, ...builtin };
  return {
    code: server.code,
    title: firstNonEmpty(server.title, server.serverLabel, server.label, server.country, server.code) ?? server.code,
    country: serverFlagCode(server),
    hint: server.city ? `${server.city} · защищённое подключение` : "Защищённое подключение",
    order: typeof server.sortOrder === "number" ? server.sortOrder : 100,
  };
}

export function buildServerList(profile: ProfileV2 | null | undefined): ServerRowData[] {
  const servers = profile?.servers ?? [];
  return servers
    .filter((s) => Array.isArray(s.transports) && s.transports.length > 0)
    .map(serverDisplay)
    .sort((a, b) => a.order - b.order || russianCollator.compare(a.title, b.title));
}

export function flagGlyph(code: string): string {
  if (code === "media") return "▶";
  if (/^[a-z]{2}$/.test(code)) {
    return [...code.toUpperCase()].map((c) => String.fromCodePoint(REGIONAL_A + c.charCodeAt(0) - 65)).join("");
  }
  return "Z";
}

export const searchNeedle = (text: string) => text.trim().toLocaleLowerCase("ru");

export function filterServers(rows: ServerRowData[], needle: string): ServerRowData[] {
  if (!needle) return rows;
  return rows.filter((r) => `${r.title} ${r.code} ${r.hint}`.toLocaleLowerCase("ru").includes(needle));
}

export type SortKey = "default" | "ping" | "name";

export const sortOptions: { key: SortKey; label: string }[] = [
  { key: "default", label: "По умолчанию" },
  { key: "ping", label: "По задержке" },
  { key: "name", label: "По названию" },
];

export function sortServers(rows: ServerRowData[], key: SortKey, latencies: Record<string, number | null>): ServerRowData[] {
  if (key === "default") return rows;
  const sorted = [...rows];
  if (key === "name") return sorted.sort((a, b) => russianCollator.compare(a.title, b.title));
  const latencyOf = (code: string) => {
    const v = latencies[code];
    return typeof v === "number" ? v : Number.MAX_SAFE_INTEGER;
  };
  return sorted.sort((a, b) => latencyOf(a.code) - latencyOf(b.code) || a.order - b.order);
}
