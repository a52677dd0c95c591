import { useCallback, useMemo } from "react";
import { desktopCommands } from "../bridge/commands";
import { LOG_PREFIX } from "../bridge/shell";
import { useSettings } from "../bridge/settings";
import type { ScreenProps } from "../frame/DesktopApp";
import { connectionView, isBusy, lockReason as lockReasonOf, selectedRouteOf, type ViewState } from "./connection";
import { HomeView } from "./HomeView";

export function HomeScreen({ runtime, profile }: ScreenProps) {
  const { settings, update } = useSettings();
  const reason = useMemo(() => lockReasonOf(profile), [profile]);
  const status: ViewState = reason ? "error" : connectionView(runtime);
  const disabled = reason !== null || runtime?.status === "Disconnecting";
  const route = selectedRouteOf(settings);

  const onToggle = useCallback(() => {
    if (disabled) return;
    const action =
      status === "connected" || isBusy(status)
        ? desktopCommands.vpnDisconnect()
        : desktopCommands.vpnConnect(route);
    action.catch((error) => console.warn(`${LOG_PREFIX}VPN toggle failed`, error));
  }, [disabled, status, route.serverCode, route.transportMode, route.transportId]);

  const onSelectServer = useCallback(
    async (code: string) => {
      if (reason) return;
      const reconnect = status === "connected" || isBusy(status);
      try {
        await update({ selectedServerCode: code, selectedTransportMode: "auto", selectedTransportId: "" });
        if (reconnect) await desktopCommands.vpnConnect({ serverCode: code, transportMode: "auto" });
      } catch (error) {
        console.warn(`${LOG_PREFIX}Server select failed`, error);
      }
    },
    [reason, status, update],
  );

  return (
    <HomeView
      disabled={disabled}
      lockReason={reason}
      onSelectServer={onSelectServer}
      onToggle={onToggle}
      profile={profile}
      runtime={runtime}
      selectedCode={route.serverCode}
      status={status}
    />
  );
}
