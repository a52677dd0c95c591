import { LogoTile } from "./logo";

export function StartupSplash() {
  return (
    <div className="access-startup" role="status">
      <div className="access-startup-ring">
        <LogoTile />
      </div>
      <p>Открываем ZILVO VPN…</p>
    </div>
  );
}
