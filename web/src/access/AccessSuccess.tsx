import { useEffect, useRef, type CSSProperties } from "react";
import { LogoTile } from "../frame/logo";
import type { ProfileV2 } from "../types";
import { successHeading } from "./authModel";

export interface SuccessRecord {
  profile: ProfileV2;
  kind: "code" | "methods";
  start: number;
  origin: { x: number; y: number; width: number } | null;
}

interface Props {
  record: SuccessRecord;
  reduced: boolean;
  hidden: boolean;
}

const timeline = {
  code: { mark: 0.15, stroke: 0.45, check: 0.85, text: 1.15 },
  methods: { mark: 0.88, stroke: 0.94, check: 1.1, text: 1.45 },
};

const particleSettings = {
  methods: { count: 72, from: 650, to: 1100 },
  code: { count: 30, from: 450, to: 850 },
};

export interface Particle {
  x: number;
  y: number;
  size: number;
  opacity: number;
}

/** Where each particle is `elapsed` ms after the start; empty outside its moving time. */
export function particlesAt(
  kind: SuccessRecord["kind"],
  elapsed: number,
  centre: { x: number; y: number },
  origin: SuccessRecord["origin"],
): Particle[] {
  const { count, from, to } = particleSettings[kind];
  if (elapsed < from || elapsed > to) return [];
  const p = (elapsed - from) / (to - from);
  const eased = 1 - (1 - p) ** 3;
  const opacity = Math.min(1, 9 * p) * (1 - p);
  const out: Particle[] = [];
  for (let i = 0; i < count; i++) {
    const angle = (2 * Math.PI * i) / count;
    const size = 2 + 0.65 * (i % 4);
    const startRadius = 65 + 7 * (i % 5);
    let sx: number;
    let sy: number;
    if (kind === "methods" && origin) {
      sx = origin.x + ((i % 9) / 8 - 0.5) * 0.8 * origin.width;
      sy = origin.y + (Math.floor(i / 9) / 7 - 0.5) * 0.8 * origin.width;
    } else {
      sx = centre.x + Math.cos(angle) * startRadius;
      sy = centre.y + Math.sin(angle) * startRadius;
    }
    const tx = centre.x + Math.cos(angle) * 60;
    const ty = centre.y + Math.sin(angle) * 60;
    out.push({ x: sx + (tx - sx) * eased, y: sy + (ty - sy) * eased, size, opacity });
  }
  return out;
}

const hasCores = () => {
  const cores = navigator.hardwareConcurrency;
  return !cores || cores >= 4;
};

export function AccessSuccess({ record, reduced, hidden }: Props) {
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const useCanvas = !reduced && hasCores();
  const times = timeline[record.kind];
  const style = {
    "--mark-start": `${times.mark}s`,
    "--stroke-start": `${times.stroke}s`,
    "--check-start": `${times.check}s`,
    "--text-start": `${times.text}s`,
  } as CSSProperties;

  useEffect(() => {
    const canvas = canvasRef.current;
    if (!useCanvas || !canvas) return;
    const context = canvas.getContext("2d");
    if (!context) return;
    let frame = 0;
    const draw = () => {
      const box = canvas.getBoundingClientRect();
      const ratio = Math.min(2, window.devicePixelRatio || 1);
      const width = Math.round(box.width * ratio);
      const height = Math.round(box.height * ratio);
      if (canvas.width !== width || canvas.height !== height) {
        canvas.width = width;
        canvas.height = height;
      }
      context.setTransform(ratio, 0, 0, ratio, 0, 0);
      context.clearRect(0, 0, box.width, box.height);
      if (document.visibilityState === "hidden") return;
      const elapsed = performance.now() - record.start;
      const centre = { x: box.width / 2, y: box.height / 2 - 30 };
      context.fillStyle = "#72e6f2";
      for (const particle of particlesAt(record.kind, elapsed, centre, record.origin)) {
        context.globalAlpha = particle.opacity;
        context.fillRect(particle.x - particle.size / 2, particle.y - particle.size / 2, particle.size, particle.size);
      }
      context.globalAlpha = 1;
      if (elapsed <= particleSettings[record.kind].to) frame = requestAnimationFrame(draw);
    };
    if (!hidden) frame = requestAnimationFrame(draw);
    else context.clearRect(0, 0, canvas.width, canvas.height);
    return () => cancelAnimationFrame(frame);
  }, [useCanvas, hidden, record]);

  return (
    <div className="access-success" role="status" aria-label="Вход подтверждён" data-kind={record.kind} style={style}>
      {useCanvas && <canvas ref={canvasRef} className="access-particles" aria-hidden="true" />}
      <div className="access-success-mark">
        <svg viewBox="0 0 128 128" aria-hidden="true">
          <circle className="access-success-ring" cx="64" cy="64" r="59" pathLength={1} />
          <path className="access-success-check" d="M40 66l16 16 33-36" pathLength={1} />
        </svg>
        {record.kind === "code" && <LogoTile className="access-success-logo" />}
      </div>
      <div className="access-success-copy">
        <h2>{successHeading(record.kind, record.profile.user?.displayName)}</h2>
        <p>Вы успешно вошли в ZILVO</p>
      </div>
      {!reduced && <span className="access-success-wave" aria-hidden="true" />}
    </div>
  );
}
