import type { ServerTcpLatency } from "../types";

export interface LatencyState {
  latencies: Record<string, number | null>;
  misses: Record<string, number>;
}

export const MEASURE_INTERVAL_MS = 45_000;
const MISSES_BEFORE_CLEAR = 3;

// Keyed by server codes from the service: tables without a prototype, so a code such as
// "constructor" or "__proto__" is an ordinary key.
function table<T>(from: Record<string, T> = {}): Record<string, T> {
  return Object.assign(Object.create(null) as Record<string, T>, from);
}

export function emptyLatencyState(): LatencyState {
  return { latencies: table(), misses: table() };
}

/** Merges one measurement: a shown value survives two misses in a row and clears on the third. */
export function mergeLatencies(state: LatencyState, reply: ServerTcpLatency[]): LatencyState {
  const latencies = table(state.latencies);
  const misses = table(state.misses);
  for (const row of reply) {
    if (typeof row.latencyMs === "number") {
      latencies[row.code] = row.latencyMs;
      misses[row.code] = 0;
    } else {
      misses[row.code] = (misses[row.code] ?? 0) + 1;
      if (misses[row.code] >= MISSES_BEFORE_CLEAR) latencies[row.code] = null;
    }
  }
  return { latencies, misses };
}
