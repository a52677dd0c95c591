import type { CoreRuntimeState, ProfileV2 } from "../types";

export type ViewState =
  | "off"
  | "preparing"
  | "connecting"
  | "reconnecting"
  | "disconnecting"
  | "repairing"
  | "noInternet"
  | "error"
  | "connected";

export type HeroState = "connected" | "connecting" | "error" | "disconnected";

const busyStates: ReadonlySet<ViewState> = new Set(["preparing", "connecting", "reconnecting", "repairing"]);

export const isBusy = (view: ViewState) => busyStates.has(view);

export function connectionView(runtime: Pick<CoreRuntimeState, "status" | "lastError"> | null | undefined): ViewState {
  if (runtime?.lastError && runtime.lastError.toLowerCase().includes("internet")) return "noInternet";
  switch (runtime?.status) {
    case "Preparing":
      return "preparing";
    case "Connected":
      return "connected";
    case "Connecting":
      return "connecting";
    case "Reconnecting":
      return "reconnecting";
    case "Disconnecting":
      return "disconnecting";
    case "WaitingForNetwork":
      return "noInternet";
    case "Repairing":
      return "repairing";
    case "Error":
      return "error";
    default:
      return "off";
  }
}

export function heroState(view: ViewState): HeroState {
  switch (view) {
    case "connected":
      return "connected";
    case "preparing":
    case "connecting":
    case "reconnecting":
    case "disconnecting":
    case "repairing":
      return "connecting";
    case "error":
    case "noInternet":
      return "error";
    default:
      return "disconnected";
  }
}

const statusTexts: Record<ViewState, string> = {
  connected: "Подключено",
  preparing: "Подготовка…",
  connecting: "Подключение…",
  reconnecting: "Переподключение…",
  repairing: "Восстановление…",
  disconnecting: "Отключение…",
  noInternet: "Нет соединения",
  error: "Ошибка связи",
  off: "Отключено",
};

export const connectionLabel = (view: ViewState) => statusTexts[view];

export function serviceBadgeText(view: ViewState): string {
  if (view === "connected") return "Активен";
  if (heroState(view) === "connecting") return connectionLabel(view);
  return "Отключён";
}

export function powerButtonLabel(view: ViewState, disabled: boolean): string {
  if (view === "disconnecting") return "Отключение VPN";
  if (disabled) return "Подключение недоступно";
  const hero = heroState(view);
  if (hero === "connected") return "Отключить VPN";
  if (hero === "connecting") return "Отменить подключение";
  return "Подключить VPN";
}

const lower = (text: string | null | undefined) => (text ?? "").toLowerCase();

const lockedSubscriptionWords = new Set(["expired", "inactive", "disabled", "blocked", "cancelled"]);
const lockedUserWords = new Set(["expired", "inactive", "disabled", "blocked", "banned"]);

export function isSubscriptionLocked(profile: ProfileV2 | null | undefined): boolean {
  if (!profile) return false;
  const subscriptionWord = lower(profile.subscription?.status) || lower(profile.user?.subscriptionStatus);
  const userWord = lower(profile.user?.status);
  return lockedSubscriptionWords.has(subscriptionWord) || lockedUserWords.has(userWord);
}

const lockedDeviceWords = new Set(["revoked", "blocked", "limit_exceeded", "rebind_required", "disabled"]);

export function isDeviceLocked(profile: ProfileV2 | null | undefined): boolean {
  const access = profile?.deviceAccess;
  if (!access) return false;
  return (
    access.canUseDesktop === false ||
    access.deviceRevoked === true ||
    access.deviceLimitExceeded === true ||
    access.rebindRequired === true ||
    lockedDeviceWords.has(lower(access.status))
  );
}

export function lockReason(profile: ProfileV2 | null | undefined): string | null {
  if (isSubscriptionLocked(profile)) return "Нужна подписка";
  if (isDeviceLocked(profile)) return "Устройство без доступа";
  return null;
}

export interface SelectedRouteChoice {
  serverCode: string;
  transportMode: string;
  transportId?: string;
}

export function selectedRouteOf(
  settings: { selectedServerCode?: string; selectedTransportMode?: string; selectedTransportId?: string | null } | null,
): SelectedRouteChoice {
  const transportId = (settings?.selectedTransportId ?? "").trim();
  const route: SelectedRouteChoice = {
    serverCode: settings?.selectedServerCode || "auto",
    transportMode: settings?.selectedTransportMode || "auto",
  };
  if (transportId) route.transportId = transportId;
  return route;
}
