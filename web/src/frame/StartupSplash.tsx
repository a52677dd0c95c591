import { logoTile } from "./logo";

export function StartupSplash() {
  return (
    <div className="access-startup" role="status">
      <div className="access-startup-ring">
        <img src={logoTile} alt="" draggable={false} />
      </div>
      <p>Открываем ZILVO VPN…</p>
    </div>
  );
}
