import { invokeCommand } from "./shell";
import type {
  AuthInput,
  AuthResponse,
  ConnectInput,
  CoreRuntimeState,
  DesktopSettings,
  InstalledApp,
  ProfileV2,
  ServerTcpLatency,
  SettingsPatch,
  UpdateInfo,
} from "../types";

export type AccountSection = "overview" | "subscription" | "devices";

// One wrapper per back-end command; no screen calls the shell directly.
export const desktopCommands = {
  openAccountSection: (section: AccountSection) => invokeCommand<null>("open_account_section", { section }),
  desktopAuth: (input: AuthInput) => invokeCommand<AuthResponse>("desktop_auth", { input }),
  accountHasSession: () => invokeCommand<boolean>("account_has_session"),
  accountLogout: () => invokeCommand<null>("account_logout"),
  vpnConnect: (input: ConnectInput) => invokeCommand<null>("vpn_connect", { input }),
  vpnDisconnect: () => invokeCommand<null>("vpn_disconnect"),
  vpnGetStatus: () => invokeCommand<CoreRuntimeState>("vpn_get_status"),
  profileRefresh: () => invokeCommand<ProfileV2>("profile_refresh"),
  profileCached: () => invokeCommand<ProfileV2 | null>("profile_cached"),
  appQuit: () => invokeCommand<null>("app_quit"),
  settingsGet: () => invokeCommand<Partial<DesktopSettings>>("settings_get"),
  settingsUpdate: (patch: SettingsPatch) => invokeCommand<Partial<DesktopSettings>>("settings_update", { patch }),
  speedSnapshot: () => invokeCommand<unknown>("speed_snapshot"),
  vpnMeasureServersTcp: () => invokeCommand<ServerTcpLatency[]>("vpn_measure_servers_tcp"),
  diagnosticsRun: (input: Record<string, unknown>) => invokeCommand<unknown>("diagnostics_run", { input }),
  diagnosticsReport: (input: Record<string, unknown>) => invokeCommand<unknown>("diagnostics_report", { input }),
  repairNetwork: () => invokeCommand<unknown>("repair_network"),
  repairRun: (input: Record<string, unknown>) => invokeCommand<unknown>("repair_run", { input }),
  updateCheck: () => invokeCommand<UpdateInfo>("update_check"),
  updateInstall: () => invokeCommand<UpdateInfo>("update_install"),
  installedAppsList: () => invokeCommand<InstalledApp[]>("installed_apps_list"),
  openExternalUrl: (rawUrl: string) => invokeCommand<null>("open_external_url", { rawUrl }),
};

export type DesktopCommands = typeof desktopCommands;
