import { useId } from "react";

// The product's initial letter on a rounded teal tile. Drawn inline: as an image the SVG would
// get a document, a page and an XML parser of its own in the web process.
export function LogoTile({ className }: { className?: string }) {
  // Gradient ids are per tile: a reference into a tile that is not rendered paints nothing.
  const id = useId();
  const t = `${id}t`;
  const z = `${id}z`;
  const w = `${id}w`;
  return (
    <svg
      className={className ? `zilvo-logo-tile ${className}` : "zilvo-logo-tile"}
      viewBox="0 0 512 512"
      aria-hidden="true"
      focusable="false"
    >
      <defs>
        <linearGradient id={t} x1="0" y1="0" x2="1" y2="1">
          <stop offset="0" stopColor="#1d6d7d" />
          <stop offset="1" stopColor="#0a2a38" />
        </linearGradient>
        <linearGradient id={z} x1="0" y1="0" x2="0" y2="1">
          <stop offset="0" stopColor="#f4ffff" />
          <stop offset="1" stopColor="#9cf3f8" />
        </linearGradient>
        <linearGradient id={w} x1="0" y1="0" x2="1" y2="0">
          <stop offset="0" stopColor="#28cee1" />
          <stop offset="1" stopColor="#8ff3ef" />
        </linearGradient>
      </defs>
      <rect width="512" height="512" rx="116" fill={`url(#${t})`} />
      <rect x="10" y="10" width="492" height="492" rx="106" fill="none" stroke="#66e4ee" strokeOpacity=".35" strokeWidth="6" />
      <path d="M112 392c60-34 112-38 160-20s104 20 140-6v40c-40 24-92 26-142 8s-98-18-158 14z" fill={`url(#${w})`} opacity=".9" />
      <path d="M138 118h236v50L226 334h150v56H132v-50l148-166H138z" fill={`url(#${z})`} />
    </svg>
  );
}
