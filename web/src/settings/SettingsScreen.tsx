import {
  AppWindow,
  ChevronRight,
  CircleCheck,
  Download,
  List,
  Power,
  RefreshCw,
  Rocket,
  ShieldCheck,
  Split,
  Wifi,
  Zap,
  type LucideIcon,
} from "lucide-react";
import { useCallback, useEffect, useRef, useState, type KeyboardEvent } from "react";
import { desktopCommands } from "../bridge/commands";
import { platformLabel } from "../bridge/constants";
import { defaultSettings, useSettings, type SettingsEdit } from "../bridge/settings";
import { LOG_PREFIX } from "../bridge/shell";
import type { DesktopSettings, InstalledApp, UpdateInfo } from "../types";
import { AppPicker } from "./AppPicker";
import { BAD_SITE_TEXT, normalizeInstalledApps, normalizeSite, patches, splitSiteHost } from "./settingsModel";
import { UpdatesSection, type UpdateAction } from "./UpdatesSection";

type SectionId = "connection" | "split" | "updates";
type SaveState = "idle" | "running" | "done" | "error";

export const settingsSections: { id: SectionId; title: string; text: string; icon: LucideIcon }[] = [
  { id: "connection", title: "Подключение", text: "Как работает VPN и когда запускать его.", icon: Power },
  { id: "split", title: "Исключения", text: "Приложения и сайты без VPN.", icon: Split },
  { id: "updates", title: "Обновления", text: "Проверка и установка новой версии.", icon: Download },
];

export const connectionModes: { id: "tun" | "proxy"; title: string; badge: string; text: string; icon: LucideIcon }[] = [
  { id: "tun", title: "Всё устройство", badge: "Рекомендуем", text: `VPN для всего трафика ${platformLabel}.`, icon: ShieldCheck },
  {
    id: "proxy",
    title: "Системный прокси",
    badge: "Без драйвера",
    text: "Для приложений, которые используют настройки прокси системы.",
    icon: Wifi,
  },
];

const SAVED_MS = 1200;

export function SaveBadge({ state }: { state: SaveState }) {
  const running = state === "running";
  const text = running ? "В процессе" : state === "done" ? "Сохранено" : state === "error" ? "Ошибка" : "Готово";
  return (
    <span className="action-badge" data-state={state} role="status">
      {running ? <RefreshCw size={14} /> : <CircleCheck size={14} />}
      {text}
    </span>
  );
}

export function ToggleCard({
  icon: Icon,
  title,
  text,
  active,
  onPress,
}: {
  icon: LucideIcon;
  title: string;
  text: string;
  active: boolean;
  onPress: () => void;
}) {
  return (
    <button type="button" className="toggle-card-next" data-active={active} aria-pressed={active} onClick={onPress}>
      <span className="toggle-icon">
        <Icon size={20} />
      </span>
      <span className="toggle-copy">
        <strong>{title}</strong>
        <small>{text}</small>
      </span>
      <span className="toggle-pill">{active ? "Вкл" : "Выкл"}</span>
    </button>
  );
}

export function OptionStrip<T extends string>({
  title,
  description,
  options,
  value,
  onPick,
}: {
  title: string;
  description: string;
  options: { value: T; label: string }[];
  value: string;
  onPick: (value: T) => void;
}) {
  return (
    <div className="option-strip-card">
      <span className="eyebrow">{title}</span>
      <p>{description}</p>
      <div className="option-strip" role="group" aria-label={title}>
        {options.map((option) => (
          <button
            key={option.value}
            type="button"
            data-active={value === option.value}
            aria-pressed={value === option.value}
            onClick={() => onPick(option.value)}
          >
            {option.label}
          </button>
        ))}
      </div>
    </div>
  );
}

interface SectionProps {
  settings: DesktopSettings;
  save: (edit: SettingsEdit) => void;
}

function ConnectionSection({ settings, save }: SectionProps) {
  return (
    <>
      <div className="mode-card-grid two">
        {connectionModes.map(({ id, title, badge, text, icon: Icon }) => (
          <button
            key={id}
            type="button"
            className="choice-card"
            data-active={settings.connectionMode === id}
            aria-pressed={settings.connectionMode === id}
            onClick={() => save(patches.connectionMode(id))}
          >
            <span className="choice-icon">
              <Icon size={22} />
            </span>
            <span className="choice-badge">{badge}</span>
            <strong>{title}</strong>
            <small>{text}</small>
          </button>
        ))}
      </div>
      <div className="settings-block-grid">
        <ToggleCard
          icon={Zap}
          title="Подключаться при запуске"
          text="ZILVO включит VPN после запуска приложения."
          active={settings.autoConnect}
          onPress={() => save(patches.autoConnect(settings))}
        />
        <ToggleCard
          icon={Rocket}
          title="Запускать вместе с компьютером"
          text="Приложение откроется после входа в систему."
          active={settings.launchOnBoot}
          onPress={() => save(patches.launchOnBoot(settings))}
        />
      </div>
    </>
  );
}

function SplitSection({
  settings,
  save,
  siteText,
  setSiteText,
}: SectionProps & { siteText: string; setSiteText: (text: string) => void }) {
  const [apps, setApps] = useState<InstalledApp[]>([]);
  const [loading, setLoading] = useState(false);
  const [loaded, setLoaded] = useState(false);
  const [loadError, setLoadError] = useState(false);
  const [pickerOpen, setPickerOpen] = useState(false);
  const [selection, setSelection] = useState<string[]>([]);
  const mounted = useRef(true);
  const loadingRef = useRef(false);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const loadApps = useCallback(async () => {
    loadingRef.current = true;
    setLoading(true);
    setLoadError(false);
    try {
      const rows = await desktopCommands.installedAppsList();
      if (!mounted.current) return;
      setApps(normalizeInstalledApps(Array.isArray(rows) ? rows : []));
      setLoaded(true);
    } catch {
      if (mounted.current) setLoadError(true);
    } finally {
      loadingRef.current = false;
      if (mounted.current) setLoading(false);
    }
  }, []);

  const openPicker = () => {
    setSelection(settings.splitApps);
    setPickerOpen(true);
    if (!loaded && !loadingRef.current) loadApps();
  };

  const [siteRefused, setSiteRefused] = useState(false);
  const addSite = () => {
    const site = normalizeSite(siteText);
    if (!site || settings.splitSites.includes(site)) return;
    // The core would never get it: said here, not shown as an exclusion that does nothing.
    if (splitSiteHost(site) === null) {
      setSiteRefused(true);
      return;
    }
    setSiteText("");
    save((newest) => patches.addSite(newest, site));
  };

  const onSiteKey = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === "Enter") {
      event.preventDefault();
      addSite();
    }
  };

  const sites = [...new Set(settings.splitSites)];

  return (
    <>
      <div className="settings-block-grid split-control-grid compact-controls">
        <ToggleCard
          icon={Split}
          title="Исключения"
          text="Приложения и домены можно пустить мимо VPN."
          active={settings.splitTunneling}
          onPress={() => save(patches.splitSwitch(settings))}
        />
        <OptionStrip
          title="Режим"
          description="Определяет, работают выбранные приложения и сайты напрямую или правило выключено."
          options={[
            { value: "off", label: "Выкл" },
            { value: "exclude", label: "Мимо VPN" },
          ]}
          value={settings.splitMode}
          onPick={(value) => save(value === "off" ? patches.splitModeOff() : patches.splitModeExclude())}
        />
      </div>
      <div className="split-layout split-layout-simple">
        <div className="settings-panel-card split-app-summary">
          <div className="panel-card-head">
            <span className="panel-card-icon">
              <AppWindow size={20} />
            </span>
            <div>
              <strong>Приложения</strong>
              <small>{loading ? "Ищем установленные приложения…" : "Выбранные приложения будут работать напрямую."}</small>
            </div>
          </div>
          <button type="button" className="primary-action wide" onClick={openPicker}>
            Выбрать приложения
          </button>
          {settings.splitApps.length > 0 ? (
            <ul className="selected-apps-list">
              {settings.splitApps.map((app, index) => (
                <li key={`${app}-${index}`}>{app}</li>
              ))}
            </ul>
          ) : (
            <p className="site-empty">Приложения не выбраны.</p>
          )}
        </div>
        <div className="settings-panel-card split-sites-panel">
          <div className="panel-card-head">
            <span className="panel-card-icon">
              <List size={20} />
            </span>
            <div>
              <strong>Сайты</strong>
              <small>Домен применяется вместе с поддоменами.</small>
            </div>
          </div>
          <div className="site-input-row">
            <input
              type="text"
              placeholder="example.com"
              aria-label="Домен"
              autoComplete="off"
              spellCheck={false}
              value={siteText}
              aria-invalid={siteRefused}
              onChange={(e) => {
                setSiteText(e.target.value);
                setSiteRefused(false);
              }}
              onKeyDown={onSiteKey}
            />
            <button type="button" onClick={addSite}>
              Добавить
            </button>
          </div>
          {siteRefused && (
            <p className="site-refused" role="alert">
              {BAD_SITE_TEXT}
            </p>
          )}
          {sites.length > 0 ? (
            <div className="site-chip-row">
              {sites.map((site) => (
                <button key={site} type="button" data-custom="true" onClick={() => save((newest) => patches.removeSite(newest, site))}>
                  {site}
                </button>
              ))}
            </div>
          ) : (
            <p className="site-empty">Добавленные домены появятся здесь.</p>
          )}
        </div>
      </div>
      {pickerOpen && (
        <AppPicker
          apps={apps}
          loading={loading}
          failed={loadError}
          selection={selection}
          onSelection={setSelection}
          onRetry={loadApps}
          onCancel={() => setPickerOpen(false)}
          onApply={() => {
            setPickerOpen(false);
            save(patches.applyApps(settings, selection));
          }}
        />
      )}
    </>
  );
}

export function SettingsScreen() {
  const { settings: snapshot, update } = useSettings();
  const loading = snapshot === null;
  const settings = snapshot ?? defaultSettings;
  const [section, setSection] = useState<SectionId>("connection");
  const [saveState, setSaveState] = useState<SaveState>("idle");
  const [updateAction, setUpdateAction] = useState<UpdateAction>("idle");
  const [lastReply, setLastReply] = useState<UpdateInfo | null>(null);
  const [siteText, setSiteText] = useState("");
  const saveSeq = useRef(0);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const save = useCallback(
    (edit: SettingsEdit) => {
      if (loading) return;
      const seq = ++saveSeq.current;
      setSaveState("running");
      update(edit).then(
        () => {
          if (!mounted.current || seq !== saveSeq.current) return;
          setSaveState("done");
          window.setTimeout(() => {
            if (mounted.current && seq === saveSeq.current) setSaveState("idle");
          }, SAVED_MS);
        },
        (error) => {
          console.warn(`${LOG_PREFIX}settings save failed`, error);
          if (mounted.current && seq === saveSeq.current) setSaveState("error");
        },
      );
    },
    [loading, update],
  );

  const check = async () => {
    setUpdateAction("checking");
    try {
      const reply = await desktopCommands.updateCheck();
      if (!mounted.current) return;
      setLastReply(reply);
      setUpdateAction("idle");
    } catch {
      if (!mounted.current) return;
      setLastReply(null);
      setUpdateAction("checkFailed");
    }
  };

  const install = async () => {
    setUpdateAction("installing");
    try {
      await desktopCommands.updateInstall();
    } catch {
      if (mounted.current) setUpdateAction("installFailed");
    }
  };

  const open = settingsSections.find((s) => s.id === section)!;
  const OpenIcon = open.icon;

  return (
    <div className="settings-page-next settings-page-compact">
      <nav className="settings-menu-next" aria-label="Разделы настроек">
        <div className="settings-menu-head compact">
          <span className="settings-menu-eyebrow">ZILVO VPN</span>
          <h1>Настройки</h1>
          {loading && (
            <span className="settings-menu-state">
              <span className="settings-menu-state-dot" />
              Загружаем параметры…
            </span>
          )}
        </div>
        <div className="settings-menu-list">
          {settingsSections.map(({ id, title, text, icon: Icon }) => (
            <button
              key={id}
              type="button"
              className="settings-menu-item"
              data-active={section === id}
              aria-current={section === id ? "page" : undefined}
              onClick={() => setSection(id)}
            >
              <span className="settings-menu-icon">
                <Icon size={17} />
              </span>
              <span className="settings-menu-copy">
                <strong>{title}</strong>
                <small>{text}</small>
              </span>
              <ChevronRight className="settings-menu-chevron" size={15} />
            </button>
          ))}
        </div>
        <p className="settings-menu-aside-note">
          <ShieldCheck size={15} />
          Новые параметры применятся при следующем подключении.
        </p>
      </nav>
      <div className="settings-content-next">
        {section !== "updates" && (
          <div className="settings-title-card compact">
            <div className="settings-title-copy">
              <span className="eyebrow">ZILVO VPN / ПАРАМЕТРЫ</span>
              <h2>{open.title}</h2>
              <p>{open.text}</p>
            </div>
            <span className="settings-title-emblem">
              <OpenIcon size={28} />
            </span>
            <SaveBadge state={saveState} />
          </div>
        )}
        <div className="settings-section-body" key={section}>
          {section === "connection" && <ConnectionSection settings={settings} save={save} />}
          {section === "split" && <SplitSection settings={settings} save={save} siteText={siteText} setSiteText={setSiteText} />}
          {section === "updates" && <UpdatesSection action={updateAction} reply={lastReply} onCheck={check} onInstall={install} />}
        </div>
      </div>
    </div>
  );
}
