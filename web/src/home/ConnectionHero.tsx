import { memo, useState } from "react";
import { LiveText } from "../frame/LiveText";
import { usePrefersReducedMotion } from "../frame/useReducedMotion";
import letterImage from "../assets/zilvo-letter.png";
import mascotImage from "../assets/mascot.png";
import planetImage from "../assets/planet.png";
import type { CoreRuntimeState } from "../types";
import { connectionLabel, powerButtonLabel, type HeroState, type ViewState } from "./connection";
import { useAfterFrame } from "./afterFrame";
import { SessionStats } from "./SessionStats";

/**
 * The status text, keyed by the view state. The new text is in place in the same frame as every
 * other view of the state; the old one fades out above it while the new one fades in. No fade on
 * the first display or under reduced motion.
 */
function StatusText({ text, textKey, reduced }: { text: string; textKey: string; reduced: boolean }) {
  const [shown, setShown] = useState({ key: textKey, text, fresh: false });
  const [leaving, setLeaving] = useState<{ key: string; text: string } | null>(null);
  if (shown.key !== textKey || shown.text !== text) {
    setLeaving(reduced || shown.key === textKey ? null : { key: shown.key, text: shown.text });
    setShown({ key: textKey, text, fresh: shown.key !== textKey && !reduced });
  }
  return (
    <span className="zilvo-home-connection-swap">
      {leaving && !reduced && (
        <span
          key={`leaving-${leaving.key}`}
          className="zilvo-home-connection-leaving"
          aria-hidden="true"
          onAnimationEnd={() => setLeaving(null)}
        >
          {leaving.text}
        </span>
      )}
      <span key={shown.key} className="zilvo-home-connection-text" data-fresh={shown.fresh || undefined}>
        {shown.text}
      </span>
    </span>
  );
}

interface Props {
  disabled: boolean;
  lockReason: string | null;
  onToggle: () => void;
  state: HeroState;
  status: ViewState;
  runtime: CoreRuntimeState | null;
  serverName: string;
}

export const ConnectionHero = memo(function ConnectionHero({ disabled, lockReason, onToggle, state, status, runtime, serverName }: Props) {
  const statusText = lockReason ?? connectionLabel(status);
  const latency = useAfterFrame(state === "connected" && typeof runtime?.latencyMs === "number" ? ` · ${runtime.latencyMs} мс` : "");
  const sessionKey = state === "connected" ? (runtime?.connectedAt ?? "live") : "offline";
  const reduced = usePrefersReducedMotion();
  const textKey = lockReason ? `lock-${lockReason}` : status;
  return (
    <section className="zilvo-home-hero" aria-label="Подключение VPN">
      <div className="zilvo-home-hero-canvas">
        <div className="zilvo-home-hero-scene" aria-hidden="true">
          <img className="zilvo-home-letter" src={letterImage} alt="" draggable={false} />
          <img className="zilvo-home-mascot" src={mascotImage} alt="" draggable={false} />
          <img className="zilvo-home-planet" src={planetImage} alt="" draggable={false} />
        </div>
        <div className="zilvo-home-hero-action">
          <button
            type="button"
            className="zilvo-home-power"
            data-state={state}
            aria-label={powerButtonLabel(status, disabled)}
            aria-busy={state === "connecting"}
            aria-pressed={state === "connected"}
            disabled={disabled}
            onClick={onToggle}
          >
            {state === "connecting" ? (
              <span className="zilvo-home-power-spinner" />
            ) : (
              <svg className="zilvo-home-power-glyph" viewBox="0 0 100 110" aria-hidden="true">
                <path d="M50 10v40M29 30a38 38 0 1 0 42 0" fill="none" stroke="currentColor" strokeWidth="12" strokeLinecap="round" />
              </svg>
            )}
          </button>
          <div className="zilvo-home-state-copy">
            <div className="zilvo-home-connection" data-state={state} role="status" aria-live="polite">
              <span className="zilvo-home-connection-dot" />
              <StatusText text={statusText} textKey={textKey} reduced={reduced} />
            </div>
            <div className="zilvo-home-route" title={serverName}>
              <LiveText text={serverName + latency} />
            </div>
          </div>
        </div>
        <SessionStats key={sessionKey} runtime={state === "connected" ? runtime : null} />
      </div>
    </section>
  );
});
