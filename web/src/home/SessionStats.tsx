import { ArrowDownToLine, Clock3, Gauge } from "lucide-react";
import { memo, useMemo, useState } from "react";
import { LiveText } from "../frame/LiveText";
import type { CoreRuntimeState } from "../types";
import { formatRateMbps, formatSessionBytes, formatSessionTime, sparklinePaths } from "./format";

const MAX_SAMPLES = 18;

export function Sparkline({ values }: { values: number[] }) {
  const paths = sparklinePaths(values);
  if (!paths) return null;
  return (
    <svg className="zilvo-session-sparkline" viewBox="0 0 100 22" preserveAspectRatio="none" aria-hidden="true">
      <path d={paths.area} fill="currentColor" fillOpacity={0.12} />
      <path d={paths.line} fill="none" stroke="currentColor" strokeWidth={1.25} vectorEffect="non-scaling-stroke" />
    </svg>
  );
}

function SecondsRing({ elapsed }: { elapsed: number }) {
  return (
    <svg className="zilvo-session-clock" viewBox="0 0 32 32" aria-hidden="true">
      <circle cx="16" cy="16" r="13" fill="none" stroke="currentColor" strokeWidth="2.5" strokeOpacity={0.22} />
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

const RateCell = memo(function RateCell({ rate, series }: { rate: number | null; series: number[] | null }) {
  return (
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
            <LiveText text={formatRateMbps(rate)} /> <small>Мбит/с</small>
          </>
        )}
      </span>
      {series && <Sparkline values={series} />}
    </div>
  );
});

const TrafficCell = memo(function TrafficCell({ total, series }: { total: number | null; series: number[] | null }) {
  return (
    <div className="zilvo-session-metric">
      <span className="zilvo-session-label">
        <ArrowDownToLine size={13} />
        Трафик за сеанс
      </span>
      <span className="zilvo-session-value">
        <LiveText text={total === null ? "—" : formatSessionBytes(total)} />
      </span>
      {series && <Sparkline values={series} />}
    </div>
  );
});

export function SessionStats({ runtime }: { runtime: CoreRuntimeState | null }) {
  const elapsed = runtime?.sessionElapsedSeconds ?? null;
  const traffic = runtime?.trafficAvailable === true;
  const rate = runtime && traffic ? runtime.downloadBps : null;
  const total = runtime && traffic ? runtime.sessionDownloadBytes + runtime.sessionUploadBytes : null;
  // Each new snapshot's sample is taken while it renders, so the cells below see it at once.
  const key = elapsed === null || rate === null || total === null ? null : `${elapsed}|${rate}|${total}`;
  const [taken, setTaken] = useState<{ key: string | null; samples: Sample[] }>({ key: null, samples: [] });
  if (key !== null && key !== taken.key && rate !== null && total !== null) {
    setTaken({ key, samples: [...taken.samples, { rate, total }].slice(-MAX_SAMPLES) });
  }
  const showCharts = traffic && runtime !== null;
  const rateCell = useMemo(
    () => ({ rate, series: showCharts ? taken.samples.map((s) => s.rate) : null }),
    [rate, showCharts, taken.samples],
  );
  const trafficCell = useMemo(
    () => ({ total, series: showCharts ? taken.samples.map((s) => s.total) : null }),
    [total, showCharts, taken.samples],
  );
  // The three cells change in the same frame: the strip is the one box they are laid out in.
  return (
    <div className="zilvo-session" aria-label="Статистика сеанса VPN" role="group">
      <RateCell rate={rateCell.rate} series={rateCell.series} />
      <TrafficCell total={trafficCell.total} series={trafficCell.series} />
      <div className="zilvo-session-metric">
        <span className="zilvo-session-label">
          <Clock3 size={13} />
          Время сеанса
        </span>
        <span className="zilvo-session-value">
          <LiveText text={runtime && elapsed !== null ? formatSessionTime(elapsed) : "—"} />
        </span>
        {runtime && elapsed !== null && <SecondsRing elapsed={elapsed} />}
      </div>
    </div>
  );
}
