import { AppWindow, Check, LoaderCircle, Search, X } from "lucide-react";
import { useDeferredValue, useEffect, useId, useMemo, useRef, useState, type MouseEvent } from "react";
import type { InstalledApp } from "../types";
import { containsIgnoringCase, filterPickerRows, pickerRows, toggleApp } from "./settingsModel";

interface Props {
  apps: InstalledApp[];
  loading: boolean;
  failed: boolean;
  selection: string[];
  onSelection: (next: string[]) => void;
  onRetry: () => void;
  onCancel: () => void;
  onApply: () => void;
}

export function AppPicker({ apps, loading, failed, selection, onSelection, onRetry, onCancel, onApply }: Props) {
  const dialog = useRef<HTMLDialogElement>(null);
  const search = useRef<HTMLInputElement>(null);
  const titleId = useId();
  const [query, setQuery] = useState("");
  const deferred = useDeferredValue(query);

  useEffect(() => {
    const element = dialog.current;
    if (!element) return;
    if (!element.open) {
      if (typeof element.showModal === "function") element.showModal();
      else element.setAttribute("open", "");
    }
    search.current?.focus({ preventScroll: true });
    return () => {
      if (element.open && typeof element.close === "function") element.close();
    };
  }, []);

  const rows = useMemo(() => filterPickerRows(pickerRows(selection, apps), deferred), [selection, apps, deferred]);

  const onBackdrop = (event: MouseEvent<HTMLDialogElement>) => {
    if (event.target === dialog.current) onCancel();
  };

  let empty: React.ReactNode = null;
  if (rows.length === 0) {
    if (loading) {
      empty = (
        <p className="zilvo-picker-empty">
          <LoaderCircle size={16} className="zilvo-picker-spin" />
          Ищем установленные приложения…
        </p>
      );
    } else if (failed) {
      empty = (
        <p className="zilvo-picker-empty">
          Не удалось получить список.{" "}
          <button type="button" className="zilvo-picker-retry" onClick={onRetry}>
            Повторить
          </button>
        </p>
      );
    } else if (query.trim()) {
      empty = <p className="zilvo-picker-empty">Ничего не найдено. Попробуй другое название.</p>;
    } else {
      empty = <p className="zilvo-picker-empty">Установленные приложения не найдены.</p>;
    }
  }

  return (
    <dialog
      ref={dialog}
      className="zilvo-picker"
      aria-labelledby={titleId}
      onCancel={(e) => {
        e.preventDefault();
        onCancel();
      }}
      onClick={onBackdrop}
    >
      <div className="zilvo-picker-surface">
        <header className="zilvo-picker-header">
          <span className="zilvo-picker-icon">
            <AppWindow size={20} />
          </span>
          <div>
            <h2 id={titleId} className="zilvo-picker-title">
              Приложения без VPN
            </h2>
            <p>Выбери, что будет подключаться напрямую.</p>
          </div>
          <button type="button" className="zilvo-picker-close" aria-label="Закрыть выбор приложений" onClick={onCancel}>
            <X size={18} />
          </button>
        </header>
        <div className="zilvo-picker-toolbar">
          <label className="zilvo-picker-search">
            <Search size={16} />
            <input
              ref={search}
              type="search"
              aria-label="Найти приложение"
              placeholder="Найти приложение"
              autoComplete="off"
              spellCheck={false}
              value={query}
              onChange={(e) => setQuery(e.target.value)}
            />
          </label>
          <span className="zilvo-picker-found">{loading ? "Загрузка…" : `Найдено: ${rows.length}`}</span>
        </div>
        <div className="zilvo-picker-list" aria-busy={loading}>
          {rows.map((app) => {
            const selected = containsIgnoringCase(selection, app.processName);
            return (
              <button
                key={`${app.processName}|${app.path}`}
                type="button"
                className="zilvo-picker-app"
                aria-pressed={selected}
                onClick={() => onSelection(toggleApp(selection, app.processName))}
              >
                <span className="zilvo-picker-app-icon">
                  {app.iconDataUrl ? (
                    <img src={app.iconDataUrl} alt="" loading="lazy" draggable={false} />
                  ) : (
                    <AppWindow size={20} />
                  )}
                </span>
                <span className="zilvo-picker-app-copy">
                  <strong title={app.name}>{app.name}</strong>
                  <small>{app.path === "" ? "Ранее выбрано" : app.processName}</small>
                </span>
                <span className="zilvo-picker-check">{selected && <Check size={13} />}</span>
              </button>
            );
          })}
          {empty}
        </div>
        <footer className="zilvo-picker-footer">
          <span className="zilvo-picker-count">Выбрано {selection.length}</span>
          <button type="button" className="zilvo-picker-secondary" onClick={onCancel}>
            Отмена
          </button>
          <button type="button" className="zilvo-picker-primary" onClick={onApply}>
            Применить
          </button>
        </footer>
      </div>
    </dialog>
  );
}
