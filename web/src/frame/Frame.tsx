import { House, Info, Minus, Settings, Square, User, X } from "lucide-react";
import { memo, type ComponentType, type ReactNode } from "react";
import { pageAppVersion } from "../bridge/constants";
import { windowAction } from "../bridge/shell";
import { LogoTile } from "./logo";

export type ScreenKey = "vpn" | "profile" | "settings" | "about";

export const navItems: { key: ScreenKey; label: string; icon: ComponentType<{ size?: number; strokeWidth?: number }> }[] = [
  { key: "vpn", label: "Главная", icon: House },
  { key: "profile", label: "Профиль", icon: User },
  { key: "settings", label: "Настройки", icon: Settings },
  { key: "about", label: "О ZILVO", icon: Info },
];

interface FrameProps {
  screen: ScreenKey;
  onScreen: (key: ScreenKey) => void;
  entering: boolean;
  banner: ReactNode;
  children: ReactNode;
}

// The frame renders again with every runtime snapshot (its screen does); the title bar and the
// rail depend only on the screen key, so they are left alone between snapshots.
const TitleBar = memo(function TitleBar() {
  return (
    <header className="zilvo-frame-titlebar">
      <div
        className="zilvo-frame-drag"
        onMouseDown={(e) => {
          if (e.button === 0) windowAction("startDragging");
        }}
      >
        <LogoTile className="zilvo-frame-logo" />
        <span className="zilvo-frame-name">ZILVO VPN</span>
      </div>
      <div className="zilvo-frame-actions">
        <button type="button" aria-label="Свернуть окно" onClick={() => windowAction("minimize")}>
          <Minus size={17} />
        </button>
        <button type="button" aria-label="Развернуть или восстановить окно" onClick={() => windowAction("toggleMaximize")}>
          <Square size={14} />
        </button>
        <button type="button" aria-label="Свернуть в трей" onClick={() => windowAction("hide")}>
          <X size={18} />
        </button>
      </div>
    </header>
  );
});

const Rail = memo(function Rail({ screen, onScreen }: { screen: ScreenKey; onScreen: (key: ScreenKey) => void }) {
  return (
    <nav className="zilvo-frame-rail" aria-label="Разделы ZILVO VPN">
      <div className="zilvo-frame-nav">
        {navItems.map(({ key, label, icon: Icon }) => (
          <button
            key={key}
            type="button"
            className="zilvo-frame-nav-button"
            aria-label={label}
            data-active={key === screen}
            aria-current={key === screen ? "page" : undefined}
            onClick={() => onScreen(key)}
          >
            <span className="zilvo-nav-icon">
              <Icon size={17} strokeWidth={2.1} />
            </span>
            <span className="zilvo-nav-label">{label}</span>
          </button>
        ))}
      </div>
      <div className="zilvo-frame-build" title={`Версия ZILVO VPN ${pageAppVersion}`}>
        <LogoTile />
        <span className="zilvo-frame-build-text">
          ZILVO VPN <span className="zilvo-frame-build-version">v{pageAppVersion}</span>
        </span>
      </div>
    </nav>
  );
});

export function Frame({ screen, onScreen, entering, banner, children }: FrameProps) {
  return (
    <div className={`app-shell zilvo-desktop-frame${entering ? " app-entering" : ""}`} data-view={screen} inert={entering}>
      <TitleBar />
      <Rail screen={screen} onScreen={onScreen} />
      <main className="workspace">
        {banner}
        <div className="screen-frame">{children}</div>
      </main>
    </div>
  );
}
