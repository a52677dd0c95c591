// Records exchanged with the back end, as it writes them to the page.

export type ConnectionStatus =
  | "Disconnected"
  | "Preparing"
  | "Connecting"
  | "Connected"
  | "Reconnecting"
  | "Disconnecting"
  | "WaitingForNetwork"
  | "Repairing"
  | "Error";

export interface SelectedRoute {
  serverCode: string;
  transportId: string;
  transportMode: string;
  protocol: string;
}

export interface CoreRuntimeState {
  status: ConnectionStatus | string;
  selectedRoute: SelectedRoute | null;
  latencyMs: number | null;
  uploadBps: number;
  downloadBps: number;
  sessionUploadBytes: number;
  sessionDownloadBytes: number;
  connectedAt: string | null;
  sessionElapsedSeconds: number | null;
  trafficAvailable: boolean;
  lastError: string | null;
}

export interface ZilvoTransport {
  id: string;
  mode: string;
  protocol: string;
  network?: string | null;
  security?: string | null;
  priority?: number | null;
  enabled?: boolean | null;
  health?: string | null;
  label?: string | null;
  capabilities?: string[];
  uri?: string | null;
}

export interface ZilvoServer {
  code: string;
  title: string;
  country?: string | null;
  city?: string | null;
  flag?: string | null;
  serverLabel?: string | null;
  label?: string | null;
  health?: string | null;
  load?: number | null;
  latencyMs?: number | null;
  capacity?: number | null;
  sortOrder?: number | null;
  transports: ZilvoTransport[];
}

export interface ProfileUser {
  id?: string | null;
  externalUserId?: string | null;
  telegramId?: string | null;
  telegramChatId?: string | null;
  handle?: string | null;
  subscriptionStatus?: string | null;
  status?: string | null;
  tier?: string | null;
  subscriptionTariff?: string | null;
  expiresAt?: string | null;
  createdAt?: string | null;
  updatedAt?: string | null;
  trafficLimitBytes?: number | null;
  trafficUsedBytes?: number | null;
  displayName?: string | null;
  clientId?: string | null;
}

export interface SubscriptionState {
  status?: string | null;
  endsAt?: string | null;
  daysLeft?: number | null;
  expiringSoon?: boolean | null;
}

export interface DeviceAccessState {
  status?: string | null;
  canUseDesktop?: boolean | null;
  deviceBound?: boolean | null;
  deviceRevoked?: boolean | null;
  deviceLimitExceeded?: boolean | null;
  rebindRequired?: boolean | null;
  used?: number | null;
  limit?: number | null;
  message?: string | null;
}

export interface LegacyDevice {
  id?: string | null;
  fingerprint?: string | null;
  label?: string | null;
  name?: string | null;
  platform?: string | null;
  clientApp?: string | null;
  clientVersion?: string | null;
  status?: string | null;
  isCurrent?: boolean | null;
  lastSeenAt?: string | null;
  firstSeenAt?: string | null;
  createdAt?: string | null;
  serverCount?: number | null;
}

export type CanonicalDevice = Omit<LegacyDevice, "fingerprint" | "label" | "createdAt" | "serverCount">;

export interface ProfileV2 {
  profileSchema?: number;
  app?: Record<string, unknown> | null;
  user?: ProfileUser | null;
  servers?: ZilvoServer[] | null;
  links?: string[];
  devices?: LegacyDevice[] | null;
  sessions?: unknown[];
  currentDevice?: CanonicalDevice | null;
  deviceAccess?: DeviceAccessState | null;
  subscription?: SubscriptionState | null;
}

export interface DesktopSettings {
  backendBaseUrl: string;
  selectedServerCode: string;
  selectedTransportMode: string;
  selectedTransportId?: string | null;
  routingMode: string;
  routingProfile: string;
  connectionMode: string;
  language: string;
  autoConnect: boolean;
  launchOnBoot: boolean;
  reconnectOnServerSelect: boolean;
  showDiagnostics: boolean;
  minimizeToTray: boolean;
  startMinimized: boolean;
  splitTunneling: boolean;
  splitMode: string;
  splitApps: string[];
  splitSites: string[];
  ruBypassEnabled: boolean;
  favoriteServers: string[];
  recentServers: string[];
  showPublicIp: boolean;
  compactServerList: boolean;
  reducedPerformanceMode: boolean;
  diagnosticsEnabled: boolean;
  operationalTelemetry: boolean;
  betaFeaturesEnabled: boolean;
  lastGoodRoute?: unknown;
}

export type SettingsPatch = Partial<Omit<DesktopSettings, "backendBaseUrl" | "lastGoodRoute">>;

export interface ConnectInput {
  serverCode: string;
  transportMode: string;
  transportId?: string;
}

export interface ServerTcpLatency {
  code: string;
  latencyMs: number | null;
}

export interface UpdateInfo {
  currentVersion?: string;
  availableVersion?: string | null;
  updateRequired?: boolean;
  downloadUrl?: string | null;
  changelog?: string | null;
  status?: string;
  sha256?: string | null;
  mandatory?: boolean;
}

export interface InstalledApp {
  name: string;
  processName: string;
  path: string;
  iconDataUrl: string | null;
}

export type AuthInput =
  | { action: "start" }
  | { action: "status"; selector: string; secret: string }
  | { action: "cancel"; selector: string; secret: string }
  | { action: "code"; code: string; attempt: string }
  | { action: "cancel_code"; attempt: string };

export interface AuthResponse {
  status: string;
  selector?: string | null;
  secret?: string | null;
  telegramUrl?: string | null;
  websiteUrl?: string | null;
  expiresAt?: string | null;
  pollAfterMs?: number | null;
  retryAfter?: number | null;
  profile?: ProfileV2 | null;
}

export type CoreEvent =
  | { type: "runtime.snapshot"; state: CoreRuntimeState }
  | { type: "profile.updated"; profileSchema?: number; serversCount?: number }
  | { type: string; [key: string]: unknown };
