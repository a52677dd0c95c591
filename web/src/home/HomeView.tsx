import { ArrowDownUp, Check, ChevronRight, Compass, Search, X } from "lucide-react";
import { memo, useCallback, useDeferredValue, useEffect, useMemo, useRef, useState } from "react";
import { desktopCommands } from "../bridge/commands";
import { LOG_PREFIX } from "../bridge/shell";
import type { CoreRuntimeState, ProfileV2 } from "../types";
import { ConnectionHero } from "./ConnectionHero";
import { heroState, serviceBadgeText, type ViewState } from "./connection";
import { emptyLatencyState, MEASURE_INTERVAL_MS, mergeLatencies, type LatencyState } from "./latency";
import { ServerRow } from "./ServerRow";
import { buildServerList, filterServers, searchNeedle, sortOptions, sortServers, type ServerRowData, type SortKey } from "./servers";

interface Props {
  disabled: boolean;
  lockReason: string | null;
  onSelectServer: (code: string) => void;
  onToggle: () => void;
  profile: ProfileV2 | null;
  runtime: CoreRuntimeState | null;
  selectedCode: string;
  status: ViewState;
}

/** Measures every server at most once per 45 s while the list is non-empty and the page visible. */
function useServerLatencies(active: boolean) {
  const [state, setState] = useState<LatencyState>(emptyLatencyState);
  const gate = useRef(0);
  const inFlight = useRef(false);

  useEffect(() => {
    if (!active) return;
    let running = true;
    const step = async () => {
      if (!running || inFlight.current || document.visibilityState === "hidden" || performance.now() < gate.current) return;
      gate.current = performance.now() + MEASURE_INTERVAL_MS;
      inFlight.current = true;
      try {
        const reply = await desktopCommands.vpnMeasureServersTcp();
        if (running) setState((previous) => mergeLatencies(previous, Array.isArray(reply) ? reply : []));
      } catch (error) {
        if (running) console.warn(`${LOG_PREFIX}TCP server measurement failed`, error);
      } finally {
        inFlight.current = false;
      }
    };
    step();
    const timer = window.setInterval(step, MEASURE_INTERVAL_MS);
    const onVisible = () => {
      if (document.visibilityState === "visible") step();
    };
    document.addEventListener("visibilitychange", onVisible);
    return () => {
      running = false;
      inFlight.current = false;
      window.clearInterval(timer);
      document.removeEventListener("visibilitychange", onVisible);
    };
  }, [active]);

  return state.latencies;
}

function SortControl({ sort, onSort }: { sort: SortKey; onSort: (key: SortKey) => void }) {
  const [open, setOpen] = useState(false);
  const control = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    if (!open) return;
    const onPointer = (event: PointerEvent) => {
      if (control.current && !control.current.contains(event.target as Node)) setOpen(false);
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") {
        setOpen(false);
        button.current?.focus();
      }
    };
    document.addEventListener("pointerdown", onPointer);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("pointerdown", onPointer);
      document.removeEventListener("keydown", onKey);
    };
  }, [open]);

  return (
    <div className="zilvo-home-sort-control" ref={control}>
      <button
        ref={button}
        type="button"
        className="zilvo-home-filter"
        aria-label="Сортировка серверов"
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => setOpen((v) => !v)}
      >
        <ArrowDownUp size={17} />
      </button>
      {open && (
        <div className="zilvo-home-sort-menu" role="menu" aria-label="Сортировка">
          {sortOptions.map((option) => (
            <button
              key={option.key}
              type="button"
              role="menuitemradio"
              aria-checked={sort === option.key}
              onClick={() => {
                onSort(option.key);
                setOpen(false);
                button.current?.focus();
              }}
            >
              <span>{option.label}</span>
              {sort === option.key && <Check size={15} />}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

/**
 * The server panel. A runtime snapshot comes every second while connected; the panel renders
 * again only when what it shows changed (the connection badge, the list, the selection), so the
 * search field and the rows are left alone between figures.
 */
const ServerPanel = memo(function ServerPanel({
  disabled,
  onSelect,
  rows,
  selectedCode,
  status,
}: {
  disabled: boolean;
  onSelect: (code: string) => void;
  rows: ServerRowData[];
  selectedCode: string;
  status: ViewState;
}) {
  const [search, setSearch] = useState("");
  const [sort, setSort] = useState<SortKey>("default");
  const latencies = useServerLatencies(rows.length > 0);
  const needle = searchNeedle(useDeferredValue(search));
  const shown = useMemo(() => sortServers(filterServers(rows, needle), sort, latencies), [rows, needle, sort, latencies]);
  const state = heroState(status);
  const autoSelected = selectedCode === "auto";

  return (
    <section className="zilvo-home-server-panel" aria-label="Серверы ZILVO VPN">
      <div className="zilvo-home-panel-head">
        <h2>Серверы</h2>
        <span className="zilvo-home-service" data-active={status === "connected"} data-busy={state === "connecting"} title="Статус VPN">
          <span className="zilvo-home-service-dot" />
          {serviceBadgeText(status)}
        </span>
      </div>
      <div className="zilvo-home-controls">
        <label className="zilvo-home-search">
          <Search size={16} />
          <span className="visually-hidden">Поиск сервера</span>
          <input
            type="search"
            autoComplete="off"
            spellCheck={false}
            placeholder="Найти локацию"
            value={search}
            onChange={(e) => setSearch(e.target.value)}
          />
          {search !== "" && (
            <button type="button" className="zilvo-home-clear-search" aria-label="Очистить поиск" onClick={() => setSearch("")}>
              <X size={15} />
            </button>
          )}
        </label>
        <SortControl sort={sort} onSort={setSort} />
      </div>
      {needle === "" && (
        <button
          type="button"
          className="zilvo-home-auto"
          aria-pressed={autoSelected}
          disabled={disabled || rows.length === 0}
          onClick={() => onSelect("auto")}
        >
          <span className="zilvo-home-auto-icon">
            <Compass size={20} />
          </span>
          <span className="zilvo-home-auto-copy">
            <strong>Автовыбор ZILVO</strong>
            <small>Сервер подбирается автоматически</small>
          </span>
          <span className="zilvo-home-auto-check">{autoSelected ? <Check size={16} /> : <ChevronRight size={16} />}</span>
        </button>
      )}
      <div className="zilvo-home-server-list">
        {shown.map((row) => (
          <ServerRow
            key={row.code}
            code={row.code}
            country={row.country}
            disabled={disabled}
            latency={typeof latencies[row.code] === "number" ? (latencies[row.code] as number) : null}
            onSelect={onSelect}
            selected={selectedCode === row.code}
            title={row.title}
          />
        ))}
        {shown.length === 0 && <p className="zilvo-home-empty">{needle !== "" ? "Локации не найдены" : "Серверы пока не загружены"}</p>}
      </div>
    </section>
  );
});

export function HomeView({ disabled, lockReason, onSelectServer, onToggle, profile, runtime, selectedCode, status }: Props) {
  const rows = useMemo(() => buildServerList(profile), [profile]);
  const state = heroState(status);

  const serverName = useMemo(() => {
    const connectedCode = status === "connected" ? runtime?.selectedRoute?.serverCode : undefined;
    const byCode = (code: string | undefined) => (code ? rows.find((r) => r.code === code)?.title : undefined);
    return byCode(connectedCode) ?? byCode(selectedCode) ?? "Автовыбор ZILVO";
  }, [rows, status, runtime?.selectedRoute?.serverCode, selectedCode]);

  const select = useCallback((code: string) => onSelectServer(code), [onSelectServer]);

  return (
    <div className="zilvo-home" data-state={state}>
      <div className="zilvo-home-body">
        <ConnectionHero
          disabled={disabled}
          lockReason={lockReason}
          onToggle={onToggle}
          state={state}
          status={status}
          runtime={runtime}
          serverName={serverName}
        />
        <ServerPanel disabled={disabled} onSelect={select} rows={rows} selectedCode={selectedCode} status={status} />
      </div>
    </div>
  );
}
