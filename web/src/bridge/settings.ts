import { useEffect, useSyncExternalStore } from "react";
import { desktopCommands } from "./commands";
import { serviceWebRoot } from "./links";
import type { DesktopSettings, SettingsPatch } from "../types";

export const defaultSettings: DesktopSettings = {
  backendBaseUrl: serviceWebRoot,
  selectedServerCode: "auto",
  selectedTransportMode: "auto",
  routingMode: "smart",
  routingProfile: "auto",
  connectionMode: "tun",
  language: "ru",
  autoConnect: false,
  launchOnBoot: false,
  reconnectOnServerSelect: true,
  showDiagnostics: true,
  minimizeToTray: true,
  startMinimized: false,
  splitTunneling: false,
  splitMode: "off",
  splitApps: [],
  splitSites: [],
  ruBypassEnabled: true,
  favoriteServers: [],
  recentServers: [],
  showPublicIp: false,
  compactServerList: false,
  reducedPerformanceMode: false,
  diagnosticsEnabled: true,
  operationalTelemetry: false,
  betaFeaturesEnabled: false,
};

type Received = Partial<DesktopSettings>;

/** A patch, or a patch made from the newest settings when the update's turn comes. */
export type SettingsEdit = SettingsPatch | ((current: DesktopSettings) => SettingsPatch);

export interface SettingsBackend {
  settingsGet(): Promise<Received>;
  settingsUpdate(patch: SettingsPatch): Promise<Received>;
}

export interface SettingsStore {
  getCurrent(): DesktopSettings | null;
  subscribe(listener: () => void): () => void;
  loadSettings(): Promise<Received>;
  updateSettings(edit: SettingsEdit): Promise<Received>;
}

export function createSettingsStore(backend: SettingsBackend): SettingsStore {
  let current: DesktopSettings | null = null;
  let pendingLoad: Promise<Received> | null = null;
  let updateTail: Promise<unknown> = Promise.resolve();
  // Advanced by every stored update reply: a load that started before one must not undo it.
  let updateEpoch = 0;
  const listeners = new Set<() => void>();

  const store = (received: Received) => {
    current = { ...defaultSettings, ...received };
    for (const listener of [...listeners]) listener();
  };

  return {
    getCurrent: () => current,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    loadSettings() {
      if (pendingLoad) return pendingLoad;
      const epoch = updateEpoch;
      const request = backend.settingsGet().then((received) => {
        if (epoch === updateEpoch) store(received);
        return received;
      });
      pendingLoad = request;
      request.then(
        () => {
          if (pendingLoad === request) pendingLoad = null;
        },
        () => {
          if (pendingLoad === request) pendingLoad = null;
        },
      );
      return request;
    },
    updateSettings(edit) {
      // An edit of a list is made from the list as the replies before it left it, so two quick
      // edits both land.
      const step = updateTail.then(() =>
        backend.settingsUpdate(typeof edit === "function" ? edit(current ?? defaultSettings) : edit).then((received) => {
          updateEpoch += 1;
          store(received);
          return received;
        }),
      );
      updateTail = step.catch(() => undefined);
      return step;
    },
  };
}

export const settingsStore = createSettingsStore({
  settingsGet: () => desktopCommands.settingsGet(),
  settingsUpdate: (patch) => desktopCommands.settingsUpdate(patch),
});

export const loadSettings = () => settingsStore.loadSettings();
export const updateSettings = (edit: SettingsEdit) => settingsStore.updateSettings(edit);

export function useSettings(store: SettingsStore = settingsStore) {
  const settings = useSyncExternalStore(store.subscribe, store.getCurrent, store.getCurrent);
  useEffect(() => {
    if (store.getCurrent() === null) store.loadSettings().catch(() => undefined);
  }, [store]);
  return { settings, update: store.updateSettings };
}
