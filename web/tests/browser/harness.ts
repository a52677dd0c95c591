import { createHash } from "node:crypto";
import { mkdtempSync, readFileSync, readdirSync, rmSync, existsSync, statSync } from "node:fs";
import { createServer, type Server } from "node:http";
import { tmpdir } from "node:os";
import { extname, join, normalize } from "node:path";
import { chromium, type BrowserContext, type Page } from "playwright-core";

const dist = new URL("../../dist/", import.meta.url).pathname;

const types: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".png": "image/png",
  ".webp": "image/webp",
  ".svg": "image/svg+xml",
};

/** The shell's production policy, with the hashes of the page's scripts added to script-src. */
export function productionPolicy(scriptHashes: string): string {
  return [
    "default-src 'none'",
    `script-src 'self' ${scriptHashes}`,
    "style-src 'self' 'unsafe-inline'",
    "img-src 'self' data:",
    "font-src 'self' data:",
    "connect-src ipc:",
    "object-src 'none'",
    "frame-src 'none'",
    "base-uri 'none'",
    "form-action 'none'",
  ].join("; ");
}

const hashSource = (text: string | Buffer) => `'sha256-${createHash("sha256").update(text).digest("base64")}'`;

/** The entry script's file and the document's inline scripts, as the shell hashes them. */
function scriptHashes(): string {
  const script = readdirSync(join(dist, "assets")).find((f) => /^index-.*\.js$/.test(f));
  if (!script) throw new Error("the page is not built: dist/assets has no index script");
  const document = readFileSync(join(dist, "index.html"), "utf8");
  const inline = [...document.matchAll(/<script>([\s\S]*?)<\/script>/g)].map((m) => hashSource(m[1]));
  return [hashSource(readFileSync(join(dist, "assets", script))), ...inline].join(" ");
}

export interface PageServer {
  url: string;
  policy: string;
  close(): Promise<void>;
}

/** Serves the built page as the shell does: unknown paths fall back to index.html, HTML carries the policy. */
export async function servePage(): Promise<PageServer> {
  const policy = productionPolicy(scriptHashes());
  const server: Server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname);
    let file = normalize(join(dist, path));
    if (!file.startsWith(dist) || !existsSync(file) || statSync(file).isDirectory()) file = join(dist, "index.html");
    const type = types[extname(file)] ?? "application/octet-stream";
    const headers: Record<string, string> = { "Content-Type": type, "X-Content-Type-Options": "nosniff" };
    if (type.startsWith("text/html")) headers["Content-Security-Policy"] = policy;
    res.writeHead(200, headers);
    res.end(readFileSync(file));
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const address = server.address();
  const port = typeof address === "object" && address ? address.port : 0;
  return {
    url: `http://127.0.0.1:${port}/`,
    policy,
    close: () => new Promise((resolve) => server.close(() => resolve())),
  };
}

export interface Browser {
  context: BrowserContext;
  close(): Promise<void>;
}

export async function launchBrowser(options: { reducedMotion?: "reduce" | "no-preference" } = {}): Promise<Browser> {
  const profile = mkdtempSync(join(tmpdir(), "zilvo-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.ZILVO_CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
    viewport: { width: 1280, height: 720 },
    reducedMotion: options.reducedMotion ?? "no-preference",
    locale: "ru-RU",
  });
  return {
    context,
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

export const screenshotDir = process.env.ZILVO_SCREENSHOTS ?? mkdtempSync(join(tmpdir(), "zilvo-screens-"));

export async function shot(page: Page, name: string) {
  await page.screenshot({ path: join(screenshotDir, `${name}.png`) });
}
