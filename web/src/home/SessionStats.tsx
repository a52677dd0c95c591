import { ArrowDownToLine, Clock3, Gauge } from "lucide-react";
import { useEffect, useState } from "react";
import type { CoreRuntimeState } from "../types";
import { formatRateMbps, formatSessionBytes, formatSessionTime, sparklinePaths } from "./format";

const MAX_SAMPLES = 18;

export function Sparkline({ values }: { values: number[] }) {
  const paths = sparklinePaths(values);
  if (!paths) return null;
  return (
    <svg className="zilvo-session-sparkline" viewBox="0 0 100 22" preserveAspectRatio="none" aria-hidden="true">
      <path d={paths.area} fill="currentColor" opacity=".12" />
      <path d={paths.line} fill="none" stroke="currentColor" strokeWidth={1.25} vectorEffect="non-scaling-stroke" />
    </svg>
  );
}

function SecondsRing({ elapsed }: { elapsed: number }) {
  return (
    <svg className="zilvo-session-clock" viewBox="0 0 32 32" aria-hidden="true">
      <circle cx="16" cy="16" r="13" fill="none" stroke="currentColor" strokeWidth="2.5" opacity=".22" />
      <circle
        cx="16"
        cy="16"
        r="13"
        fill="none"
        stroke="currentColor"
        strokeWidth="2.5"
        strokeLinecap="round"
        pathLength={60}
        strokeDasharray={`${elapsed % 60} 60`}
        transform="rotate(-90 16 16)"
      />
    </svg>
  );
}

interface Sample {
  rate: number;
  total: number;
}

export function SessionStats({ runtime }: { runtime: CoreRuntimeState | null }) {
  const elapsed = runtime?.sessionElapsedSeconds ?? null;
  const traffic = runtime?.trafficAvailable === true;
  const rate = runtime && traffic ? runtime.downloadBps : null;
  const total = runtime && traffic ? runtime.sessionDownloadBytes + runtime.sessionUploadBytes : null;
  const [samples, setSamples] = useState<Sample[]>([]);

  useEffect(() => {
    if (elapsed === null || rate === null || total === null) return;
    setSamples((list) => [...list, { rate, total }].slice(-MAX_SAMPLES));
  }, [elapsed, rate, total]);

  const showCharts = traffic && runtime !== null;
  return (
    <div className="zilvo-session" aria-label="Статистика сеанса VPN" role="group">
      <div className="zilvo-session-metric">
        <span className="zilvo-session-label">
          <Gauge size={13} />
          Загрузка
        </span>
        <span className="zilvo-session-value">
          {rate === null ? (
            "—"
          ) : (
            <>
              {formatRateMbps(rate)} <small>Мбит/с</small>
            </>
          )}
        </span>
        {showCharts && <Sparkline values={samples.map((s) => s.rate)} />}
      </div>
      <div className="zilvo-session-metric">
        <span className="zilvo-session-label">
          <ArrowDownToLine size={13} />
          Трафик за сеанс
        </span>
        <span className="zilvo-session-value">{total === null ? "—" : formatSessionBytes(total)}</span>
        {showCharts && <Sparkline values={samples.map((s) => s.total)} />}
      </div>
      <div className="zilvo-session-metric">
        <span className="zilvo-session-label">
          <Clock3 size={13} />
          Время сеанса
        </span>
        <span className="zilvo-session-value">{runtime && elapsed !== null ? formatSessionTime(elapsed) : "—"}</span>
        {runtime && elapsed !== null && <SecondsRing elapsed={elapsed} />}
      </div>
    </div>
  );
}
