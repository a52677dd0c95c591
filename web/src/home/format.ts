const russianNumber = new Intl.NumberFormat("ru-RU", { maximumFractionDigits: 1, useGrouping: "min2" } as Intl.NumberFormatOptions);

export const formatNumber = (value: number) => russianNumber.format(value);

export function formatSessionBytes(n: number): string {
  const [divisor, unit] = n >= 1e9 ? [1e9, "ГБ"] : n >= 1e6 ? [1e6, "МБ"] : n >= 1e3 ? [1e3, "КБ"] : [1, "Б"];
  return `${formatNumber(n / divisor)} ${unit}`;
}

const two = (n: number) => String(n).padStart(2, "0");

export function formatSessionTime(s: number): string {
  if (!Number.isFinite(s)) return "—";
  const hours = Math.floor(s / 3600);
  const minutes = Math.floor(s / 60) % 60;
  const seconds = Math.floor(s % 60);
  return `${two(hours)}:${two(minutes)}:${two(seconds)}`;
}

/** Download rate in Mbit/s from bytes per second. */
export const formatRateMbps = (bytesPerSecond: number) => formatNumber((bytesPerSecond * 8) / 1_000_000);

export function sparklinePaths(values: number[]): { line: string; area: string } | null {
  if (values.length < 2) return null;
  const min = Math.min(...values);
  const max = Math.max(...values);
  const range = max - min;
  const n = values.length;
  const points = values.map((v, i) => {
    const x = (100 * i) / (n - 1);
    const y = range === 0 ? 14 : 17 - (15 * (v - min)) / range;
    return `${x} ${y}`;
  });
  const line = points.map((p, i) => `${i === 0 ? "M" : "L"} ${p}`).join(" ");
  return { line, area: `${line} L 100 22 L 0 22 Z` };
}
