import {
  BadgeCheck,
  Check,
  ChevronRight,
  Copy,
  Crown,
  Headphones,
  LogOut,
  MessageCircle,
  Monitor,
  Smartphone,
  UserRound,
} from "lucide-react";
import { useEffect, useRef, useState } from "react";
import avatarImage from "../assets/bear_avatar.webp";
import horizonImage from "../assets/earth_horizon.webp";
import hoodieImage from "../assets/hoodie_detail.webp";
import laptopImage from "../assets/laptop.webp";
import crownImage from "../assets/pro_crown.webp";
import logo3dImage from "../assets/zilvo_logo_3d.webp";
import { externalLinks, openExternal } from "../bridge/links";
import { useSettings } from "../bridge/settings";
import type { ScreenProps } from "../frame/DesktopApp";
import {
  clientIdOf,
  dateTextOf,
  deviceCountOf,
  deviceListOf,
  displayNameOf,
  endDateOf,
  formatTraffic,
  isConnected,
  isMobilePlatform,
  isPlanActive,
  tariffTitleOf,
  trafficShareOf,
  trafficUsedOf,
} from "./profileModel";

const COPIED_MS = 1400;
const ignore = () => undefined;
const open = (link: string) => () => {
  openExternal(link).catch(ignore);
};

function useClipboard() {
  const [copied, setCopied] = useState<string | null>(null);
  const timer = useRef<number | undefined>(undefined);
  useEffect(() => () => window.clearTimeout(timer.current), []);
  const copy = async (text: string) => {
    try {
      await navigator.clipboard.writeText(text);
      setCopied(text);
      window.clearTimeout(timer.current);
      timer.current = window.setTimeout(() => setCopied((current) => (current === text ? null : current)), COPIED_MS);
    } catch {
      setCopied(null);
    }
  };
  return { copied, copy };
}

function Switch({ label, checked, disabled, onToggle }: { label: string; checked: boolean; disabled: boolean; onToggle: () => void }) {
  return (
    <button type="button" role="switch" aria-checked={checked} className="profile-row profile-toggle" disabled={disabled} onClick={onToggle}>
      <span className="profile-row-text">{label}</span>
      <span className="profile-switch" aria-hidden="true" />
    </button>
  );
}

export function ProfileScreen({ profile, runtime, onLogout }: ScreenProps) {
  const { settings, update } = useSettings();
  const { copied, copy } = useClipboard();
  const name = displayNameOf(profile);
  const handle = profile?.user?.handle;
  const clientId = clientIdOf(profile);
  const active = isPlanActive(profile);
  const used = trafficUsedOf(profile);
  const share = trafficShareOf(profile);
  const devices = deviceListOf(profile);
  const deviceCount = deviceCountOf(profile);
  const connected = isConnected(runtime);
  const hasEnd = endDateOf(profile) !== null;
  const dateText = dateTextOf(profile);

  return (
    <div className="zilvo-profile-scene">
      <img className="profile-horizon" src={horizonImage} alt="" draggable={false} />
      <header className="profile-heading">
        <div>
          <h1>Профиль</h1>
          <p>Подписка, устройства и ваш трафик</p>
        </div>
        <span className="profile-vpn" data-active={connected}>
          <span className="profile-dot" />
          {connected ? "VPN подключён" : "VPN отключён"}
        </span>
      </header>
      <div className="profile-grid">
        <article className="profile-card profile-identity">
          <img className="profile-letter" src={logo3dImage} alt="" draggable={false} />
          <img className="profile-hoodie" src={hoodieImage} alt="" draggable={false} />
          <div className="profile-avatar">
            <img src={avatarImage} alt="" draggable={false} />
          </div>
          <div className="profile-identity-copy">
            <span className="profile-verified">
              <BadgeCheck size={15} />
              Аккаунт ZILVO
            </span>
            <div className="profile-name-row">
              <h2 title={name}>{name}</h2>
              {handle ? (
                <button
                  type="button"
                  className="profile-copy"
                  aria-label="Скопировать имя пользователя"
                  onClick={() => copy(`@${handle}`)}
                >
                  {copied === `@${handle}` ? <Check size={14} /> : <Copy size={14} />}
                </button>
              ) : null}
            </div>
            {clientId && (
              <div className="profile-id">
                <span title={clientId}>ID клиента: {clientId}</span>
                <button type="button" className="profile-copy" aria-label="Скопировать ID" onClick={() => copy(clientId)}>
                  {copied === clientId ? <Check size={14} /> : <Copy size={14} />}
                </button>
              </div>
            )}
            <dl className="profile-facts">
              <div>
                <dt>Подписка до</dt>
                <dd>{dateText}</dd>
              </div>
              <div>
                <dt>Устройства</dt>
                <dd>{deviceCount}</dd>
              </div>
            </dl>
            <div className="profile-traffic">
              <div className="profile-traffic-head">
                <span>Трафик (всего)</span>
                <strong>{used === null ? "—" : formatTraffic(used)}</strong>
              </div>
              {share !== null && (
                <div
                  className="profile-traffic-bar"
                  role="progressbar"
                  aria-label="Использовано от лимита"
                  aria-valuemin={0}
                  aria-valuemax={100}
                  aria-valuenow={Math.round(share)}
                >
                  <span style={{ width: `${share}%` }} />
                </div>
              )}
            </div>
          </div>
        </article>

        <article className="profile-card profile-plan">
          <img className="profile-crown" src={crownImage} alt="" draggable={false} />
          <div className="profile-card-head">
            <span className="profile-card-icon">
              <Crown size={18} />
            </span>
            <div>
              <span className="profile-card-kicker">Ваш тариф</span>
              <h3>{tariffTitleOf(profile)}</h3>
            </div>
          </div>
          <span className="profile-plan-state" data-active={profile ? active : undefined}>
            <span className="profile-dot" />
            {profile ? (active ? "Активна" : "Неактивна") : "Данные загружаются"}
          </span>
          <p className="profile-plan-expiry">{hasEnd ? `До ${dateText}` : ""}</p>
          <button type="button" className="profile-primary" onClick={open(externalLinks.billing)}>
            {active ? "Продлить" : "Открыть тарифы"}
          </button>
        </article>

        <article className="profile-card profile-devices">
          <img className="profile-laptop" src={laptopImage} alt="" draggable={false} />
          <div className="profile-card-head">
            <div>
              <h3>Устройства</h3>
              <span className="profile-card-kicker">{deviceCount} в аккаунте</span>
            </div>
          </div>
          <div className="profile-rows">
            {devices.length === 0 && <p className="profile-empty">Подключённые устройства появятся здесь.</p>}
            {devices.slice(0, 2).map((device) => (
              <div className="profile-row" key={device.key}>
                {isMobilePlatform(device.platform) ? <Smartphone size={16} /> : <Monitor size={16} />}
                <span className="profile-row-text" title={device.name}>
                  {device.name}
                </span>
                {device.current && <small className="profile-current">Это устройство</small>}
              </div>
            ))}
            <button type="button" className="profile-row profile-manage" onClick={open(externalLinks.devices)}>
              <span className="profile-row-text">Управлять устройствами</span>
              <ChevronRight size={16} />
            </button>
          </div>
        </article>

        <article className="profile-card profile-options">
          <h3>Быстрые настройки</h3>
          <div className="profile-rows">
            <Switch
              label="Запускать с компьютером"
              checked={settings?.launchOnBoot === true}
              disabled={!settings}
              onToggle={() => settings && update({ launchOnBoot: !settings.launchOnBoot }).catch(ignore)}
            />
            <Switch
              label="Подключаться при запуске"
              checked={settings?.autoConnect === true}
              disabled={!settings}
              onToggle={() => settings && update({ autoConnect: !settings.autoConnect }).catch(ignore)}
            />
            {onLogout && (
              <button type="button" className="profile-row profile-logout" onClick={() => onLogout()}>
                <LogOut size={16} />
                <span className="profile-row-text">Выйти из аккаунта</span>
              </button>
            )}
          </div>
        </article>

        <article className="profile-card profile-contact">
          <h3>На связи</h3>
          <p className="profile-card-kicker">Поможем разобраться</p>
          <div className="profile-rows">
            <button type="button" className="profile-row" onClick={open(externalLinks.telegram)}>
              <MessageCircle size={16} />
              <span className="profile-row-text">Наш Telegram</span>
              <ChevronRight size={16} />
            </button>
            <button type="button" className="profile-row" onClick={open(externalLinks.support)}>
              <Headphones size={16} />
              <span className="profile-row-text">Написать поддержке</span>
              <ChevronRight size={16} />
            </button>
            <button type="button" className="profile-row" onClick={open(externalLinks.account)}>
              <UserRound size={16} />
              <span className="profile-row-text">Личный кабинет</span>
              <ChevronRight size={16} />
            </button>
          </div>
        </article>
      </div>
    </div>
  );
}
