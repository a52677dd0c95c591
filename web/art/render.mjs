// Renders the page's illustrations from the vector drawings in this folder into the PNG and WebP
// files under src/assets, through the system Chromium. Run it after changing a drawing:
//   node art/render.mjs
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";
import { drawings } from "./drawings.mjs";

const out = new URL("../src/assets/", import.meta.url).pathname;
const profileDir = mkdtempSync(join(tmpdir(), "zilvo-art-"));
const browser = await chromium.launchPersistentContext(profileDir, {
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
});
try {
  const page = await browser.newPage();
  for (const d of drawings) {
    const svg = d.svg();
    const dataUrl = await page.evaluate(
      async ({ svg, width, height, type, quality }) => {
        const img = new Image();
        img.src = `data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}`;
        await img.decode();
        const canvas = document.createElement("canvas");
        canvas.width = width;
        canvas.height = height;
        const ctx = canvas.getContext("2d");
        ctx.drawImage(img, 0, 0, width, height);
        return canvas.toDataURL(type, quality);
      },
      { svg, width: d.width, height: d.height, type: d.file.endsWith(".png") ? "image/png" : "image/webp", quality: d.quality ?? 0.86 },
    );
    const bytes = Buffer.from(dataUrl.slice(dataUrl.indexOf(",") + 1), "base64");
    writeFileSync(join(out, d.file), bytes);
    console.log(`${d.file}: ${d.width}x${d.height}, ${bytes.length} bytes`);
  }
} finally {
  await browser.close();
  rmSync(profileDir, { recursive: true, force: true });
}
