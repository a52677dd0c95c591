import { readFileSync, readdirSync } from "node:fs";
import { createServer, type Server } from "node:http";
import jsQR from "jsqr";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { emitCoreEvent, fakeCalls, injectFakeBridge, type Scenario } from "./fakeBridge";
import { connected, profile, signedInCommands } from "./fixtures";
import { launchBrowser, servePage, shot, type Browser, type PageServer } from "./harness";

let server: PageServer;
let browser: Browser;
let reduced: Browser;

const telegramUrl = "https://t.me/zilvo_vpn_bot?start=login_5d1c0a";

const signIn = (over: Partial<Scenario["auth"]> = {}): Scenario => ({
  commands: { vpn_get_status: null, account_has_session: false, open_external_url: null },
  auth: {
    start: {
      status: "pending",
      selector: "s",
      secret: "x",
      telegramUrl,
      websiteUrl: "https://zilvo.example/login?r=1",
      expiresAt: new Date(Date.now() + 600_000).toISOString(),
      pollAfterMs: 60_000,
    },
    status: { status: "pending" },
    ...over,
  },
});

beforeAll(async () => {
  server = await servePage();
  browser = await launchBrowser();
  reduced = await launchBrowser({ reducedMotion: "reduce" });
});

afterAll(async () => {
  await browser?.close();
  await reduced?.close();
  await server?.close();
});

async function open(scenario: Scenario, into: Browser = browser): Promise<Page> {
  const page = await into.context.newPage();
  await injectFakeBridge(page, scenario);
  await page.goto(server.url);
  return page;
}

describe("content-security policy", () => {
  it("serves the page under the production policy and blocks a fetch to any other origin", async () => {
    let hits = 0;
    const outside: Server = createServer((_req, res) => {
      hits += 1;
      res.end("{}");
    });
    await new Promise<void>((resolve) => outside.listen(0, "127.0.0.1", resolve));
    const port = (outside.address() as { port: number }).port;
    try {
      const page = await open({ commands: signedInCommands() });
      const response = await page.request.get(server.url);
      expect(response.headers()["content-security-policy"]).toBe(server.policy);
      await page.locator(".zilvo-home").waitFor();
      const result = await page.evaluate(async (target) => {
        const violations: string[] = [];
        document.addEventListener("securitypolicyviolation", (e) => violations.push(e.effectiveDirective));
        const outcome = await fetch(target).then(
          () => "loaded",
          () => "blocked",
        );
        await new Promise((r) => setTimeout(r, 50));
        return { outcome, violations };
      }, `http://127.0.0.1:${port}/api/app/profile/session`);
      expect(result.outcome).toBe("blocked");
      expect(result.violations).toContain("connect-src");
      expect(hits).toBe(0);
      const dataImage = await page.evaluate(async () => {
        const img = [...document.images].find((i) => i.src.startsWith("data:"))!;
        await img.decode();
        return img.naturalWidth > 0;
      });
      expect(dataImage).toBe(true);
      await page.close();
    } finally {
      await new Promise((r) => outside.close(r));
    }
  });

  it("loads no script from elsewhere: the bundle is one module script and images are local or data URLs", async () => {
    const page = await open({ commands: signedInCommands() });
    await page.locator(".zilvo-home-server-row").first().waitFor();
    const sources = await page.evaluate(() => ({
      scripts: [...document.scripts].map((s) => (s.src ? new URL(s.src).pathname : "inline")),
      images: [...document.images].map((i) => i.src.split(":")[0]),
    }));
    expect(sources.scripts).toHaveLength(1);
    expect(sources.scripts[0]).toMatch(/^\/assets\/index-[\w-]{8}\.js$/);
    expect(new Set(sources.images.map((s) => (s === "data" ? "data" : "http")))).toEqual(new Set(["data", "http"]));
    await page.close();
  });
});

const assets = new URL("../../dist/assets/", import.meta.url).pathname;
const scripts = () => readdirSync(assets).filter((f) => f.endsWith(".js"));
// The scripts are built in ASCII, their texts written as escapes: read back as they run.
const readScript = (file: string) =>
  readFileSync(assets + file, "utf8")
    .replace(/\\u\{([0-9a-fA-F]+)\}/g, (_, hex: string) => String.fromCodePoint(parseInt(hex, 16)))
    .replace(/\\u([0-9a-fA-F]{4})/g, (_, hex: string) => String.fromCharCode(parseInt(hex, 16)));

it("builds every script in ASCII", () => {
  for (const file of scripts()) {
    expect(/[^\x00-\x7f]/.test(readFileSync(assets + file, "utf8")), file).toBe(false);
  }
});

it("ships no fake bridge in the production bundle", () => {
  const texts = scripts().map(readScript);
  expect(texts.join("\n")).toContain("__ZILVO__");
  for (const text of texts) {
    expect(text).not.toContain("__zilvoFake");
    expect(text).not.toMatch(/__ZILVO__\s*=[^=]/);
  }
});

it("keeps the screens, the QR encoder and the animation library out of the first script", () => {
  const entry = scripts().find((f) => /^index-/.test(f))!;
  const text = readScript(entry);
  expect(text).toContain("Открываем ZILVO VPN");
  for (const marker of ["Вход в ZILVO VPN", "Подключить VPN", "Выйти из аккаунта", "QR-код для входа", "toSJIS", "LayoutAnimationStart"]) {
    expect(text, marker).not.toContain(marker);
  }
});

describe("desktop guards", () => {
  it("swallows reload and developer keys and history arrows, and lets other keys through", async () => {
    const page = await open({ commands: signedInCommands() });
    await page.locator(".zilvo-home").waitFor();
    await page.evaluate(() => {
      (window as unknown as { seen: string[] }).seen = [];
      document.addEventListener("keydown", (e) => {
        if (!["Control", "Shift", "Alt", "Meta"].includes(e.key)) (window as unknown as { seen: string[] }).seen.push(e.key);
      });
      (window as unknown as { marker: boolean }).marker = true;
    });
    for (const key of ["F5", "F12", "Control+r", "Control+Shift+I", "Control+Shift+J", "Alt+ArrowLeft", "Alt+ArrowRight", "Control+ArrowLeft"]) {
      await page.keyboard.press(key);
    }
    await page.keyboard.press("a");
    const state = await page.evaluate(() => ({
      seen: (window as unknown as { seen: string[] }).seen,
      marker: (window as unknown as { marker?: boolean }).marker,
      history: history.state,
    }));
    expect(state.seen).toEqual(["a"]);
    expect(state.marker).toBe(true);
    expect(state.history).toMatchObject({ zilvoDesktop: true });
    await page.close();
  });

  it("moves the caret with Ctrl+Left inside the code field", async () => {
    const page = await open(signIn());
    await page.getByRole("button", { name: /Код доступа/ }).click();
    const field = page.getByLabel("Шестизначный код доступа");
    await field.waitFor();
    await field.focus();
    await page.keyboard.type("12 34 56");
    expect(await field.inputValue()).toBe("123456");
    await page.keyboard.press("Control+ArrowLeft");
    const caret = await field.evaluate((el: HTMLInputElement) => el.selectionStart);
    expect(caret).toBeLessThan(6);
    await page.close();
  });

  it("suppresses the context menu and drops, and opens outside links through the bridge", async () => {
    const page = await open({ commands: signedInCommands() });
    await page.locator(".zilvo-home").waitFor();
    const prevented = await page.evaluate(() => {
      const results: Record<string, boolean> = {};
      for (const type of ["contextmenu", "drop", "dragstart"]) {
        const e = new Event(type, { bubbles: true, cancelable: true });
        document.body.dispatchEvent(e);
        results[type] = e.defaultPrevented;
      }
      const link = document.createElement("a");
      link.href = "https://zilvo.example/news";
      link.textContent = "news";
      link.id = "outside-link";
      document.body.append(link);
      return results;
    });
    expect(prevented).toEqual({ contextmenu: true, drop: true, dragstart: true });
    const before = page.url();
    await page.locator("#outside-link").click();
    await page.waitForTimeout(100);
    expect(page.url()).toBe(before);
    expect((await fakeCalls(page)).filter((c) => c.command === "open_external_url").map((c) => c.args)).toEqual([
      { rawUrl: "https://zilvo.example/news" },
    ]);
    const opened = await page.evaluate(() => window.open("https://t.me/zilvo_support"));
    expect(opened).toBeNull();
    await page.close();
  });

  it("moves native tooltips into a data attribute", async () => {
    const page = await open({ commands: signedInCommands() });
    const row = page.locator(".zilvo-home-server-row").first();
    await row.hover();
    const attrs = await row.evaluate((el) => ({ title: el.getAttribute("title"), data: (el as HTMLElement).dataset.zilvoTitle }));
    expect(attrs).toEqual({ title: null, data: "Нидерланды 01" });
    await page.close();
  });
});

describe("text selection and focus", () => {
  it("selects text only in input fields", async () => {
    const page = await open({ commands: signedInCommands() });
    await page.locator(".zilvo-home").waitFor();
    const heading = page.getByRole("heading", { name: "Серверы" });
    const box = (await heading.boundingBox())!;
    await page.mouse.move(box.x + 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width - 2, box.y + box.height / 2);
    await page.mouse.up();
    await heading.dblclick();
    expect(await page.evaluate(() => String(window.getSelection()))).toBe("");
    const search = page.getByPlaceholder("Найти локацию");
    await search.fill("Германия");
    await search.selectText();
    expect(await search.evaluate((el: HTMLInputElement) => el.selectionEnd! - el.selectionStart!)).toBe(8);
    const styles = await page.evaluate(() => ({
      body: getComputedStyle(document.body).userSelect,
      input: getComputedStyle(document.querySelector("input")!).userSelect,
      img: getComputedStyle(document.querySelector("img")!).pointerEvents,
    }));
    expect(styles).toEqual({ body: "none", input: "text", img: "none" });
    await page.close();
  });

  it("shows a keyboard focus ring, returns focus to the sort button and focuses the picker's search", async () => {
    const page = await open({ commands: signedInCommands({ installed_apps_list: [] }) });
    await page.locator(".zilvo-home-server-row").first().waitFor();
    const sort = page.getByRole("button", { name: "Сортировка серверов" });
    await sort.focus();
    await page.keyboard.press("Enter");
    await page.getByRole("menu", { name: "Сортировка" }).waitFor();
    await page.keyboard.press("Escape");
    expect(await page.evaluate(() => document.activeElement?.getAttribute("aria-label"))).toBe("Сортировка серверов");
    expect(await sort.getAttribute("aria-expanded")).toBe("false");
    await page.getByRole("button", { name: "Главная" }).focus();
    await page.keyboard.press("Tab");
    const ring = await page.evaluate(() => getComputedStyle(document.activeElement!).outlineWidth);
    expect(ring).toBe("2px");

    await page.getByRole("button", { name: "Настройки" }).click();
    await page.getByRole("button", { name: /^Исключения/ }).first().click();
    await page.getByRole("button", { name: "Выбрать приложения" }).click();
    await page.getByRole("dialog").waitFor();
    expect(await page.evaluate(() => document.activeElement?.getAttribute("aria-label"))).toBe("Найти приложение");
    await page.keyboard.press("Escape");
    await page.getByRole("dialog").waitFor({ state: "detached" });
    await page.close();
  });

  it("focuses the code field when the code panel comes in", async () => {
    const page = await open(signIn());
    await page.getByRole("button", { name: /Код доступа/ }).click();
    await page.waitForFunction(() => document.activeElement?.getAttribute("aria-label") === "Шестизначный код доступа");
    await page.close();
  });
});

describe("QR code", () => {
  it("renders a scannable QR code of the bot link", async () => {
    const page = await open(signIn());
    const image = page.locator(".access-qr-image");
    await image.waitFor();
    const src = await image.getAttribute("src");
    expect(src?.startsWith("data:image/svg+xml;charset=utf-8,")).toBe(true);
    expect(decodeURIComponent(src!)).toContain("#061922");
    const pixels = await image.evaluate(async (img: HTMLImageElement) => {
      await img.decode();
      const canvas = document.createElement("canvas");
      canvas.width = 400;
      canvas.height = 400;
      const ctx = canvas.getContext("2d")!;
      ctx.fillStyle = "#fff";
      ctx.fillRect(0, 0, 400, 400);
      ctx.drawImage(img, 0, 0, 400, 400);
      return Array.from(ctx.getImageData(0, 0, 400, 400).data);
    });
    const decoded = jsQR(Uint8ClampedArray.from(pixels), 400, 400);
    expect(decoded?.data).toBe(telegramUrl);
    await page.close();
  });
});

describe("page chunks", () => {
  const fetched = (page: Page) =>
    page.evaluate(() => performance.getEntriesByType("resource").map((e) => new URL(e.name).pathname));

  it("fetches the frame's screens but neither the sign-in screen nor the update banner when signed in", async () => {
    const page = await open({ commands: signedInCommands() });
    await page.locator(".zilvo-home").waitFor();
    await page.waitForFunction(() =>
      performance.getEntriesByType("resource").some((e) => e.name.includes("/part-AboutScreen-")),
    );
    await page.waitForTimeout(300);
    const names = await fetched(page);
    expect(names.some((n) => n.includes("/part-SettingsScreen-"))).toBe(true);
    expect(names.filter((n) => n.includes("/part-AccessScreen-") || n.includes("/part-UpdateBanner-"))).toEqual([]);
    await page.close();
  });

  it("fetches none of the frame's screens while waiting for a sign-in, and all of them once it succeeds", async () => {
    const frameScreens = (names: string[]) =>
      ["HomeScreen", "ProfileScreen", "SettingsScreen", "AboutScreen"].filter((s) => names.some((n) => n.includes(`/part-${s}-`)));
    const page = await open(signIn({ status: { status: "authenticated", profile: { user: { displayName: "Оля" }, servers: [] } } }));
    await page.locator(".access-qr-image").waitFor();
    await page.waitForTimeout(500);
    expect(frameScreens(await fetched(page))).toEqual([]);
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await page.locator(".zilvo-home").waitFor();
    await page.waitForFunction(() =>
      performance.getEntriesByType("resource").some((e) => e.name.includes("/part-AboutScreen-")),
    );
    expect(frameScreens(await fetched(page))).toEqual(["HomeScreen", "ProfileScreen", "SettingsScreen", "AboutScreen"]);
    await page.close();
  });
});

describe("start", () => {
  const asked = async (page: Page) =>
    (await fakeCalls(page)).filter((c) => ["vpn_get_status", "account_has_session", "profile_cached"].includes(c.command));

  it("asks for what the first screen needs once each, and nothing before the app has rendered", async () => {
    const page = await open({ commands: signedInCommands() });
    await page.locator(".zilvo-home").waitFor();
    const calls = await asked(page);
    expect(calls.map((c) => c.command).sort()).toEqual(["account_has_session", "profile_cached", "vpn_get_status"]);
    expect((await fakeCalls(page)).filter((c) => !c.rendered)).toEqual([]);
    await page.close();
  });

  it("asks for no cached profile without a session, and a failed early answer still ends on the sign-in screen", async () => {
    const page = await open({ commands: { ...signIn().commands, account_has_session: { __reject: "secure_storage_unavailable" } }, auth: signIn().auth });
    await page.locator(".access-qr-image").waitFor();
    expect((await asked(page)).map((c) => c.command).sort()).toEqual(["account_has_session", "vpn_get_status"]);
    await page.close();
  });
});

describe("screens at rest", () => {
  // An endless CSS animation has the view draw a frame at every display refresh; the endless
  // effects step from timers instead, and still move.
  const endless = (page: Page) =>
    page.evaluate(() =>
      document
        .getAnimations()
        .filter((a) => a.effect?.getTiming().iterations === Infinity && a.playState === "running")
        .map((a) => (a as CSSAnimation).animationName),
    );
  const valuesOver = (page: Page, css: string, property: string, ms: number) =>
    page.evaluate(
      async ({ css, property, ms }) => {
        const seen = new Set<string>();
        const element = document.querySelector(css)!;
        for (let t = 0; t < ms; t += 100) {
          seen.add(getComputedStyle(element).getPropertyValue(property));
          await new Promise((r) => setTimeout(r, 100));
        }
        return [...seen];
      },
      { css, property, ms },
    );

  it("pulses the live QR code's corners without an endless animation", async () => {
    const page = await open(signIn());
    await page.locator('.access-qr[data-active="true"] .access-qr-image').waitFor();
    expect(await endless(page)).toEqual([]);
    const levels = await valuesOver(page, ".access-qr-corner", "opacity", 1800);
    expect(levels.length).toBeGreaterThanOrEqual(2);
    for (const level of levels) expect(Number(level)).toBeGreaterThanOrEqual(0.63);
    await page.close();
  });

  it("floats the about screen's pictures without an endless animation", async () => {
    const page = await open({ commands: signedInCommands() });
    await page.getByRole("button", { name: "О ZILVO" }).click();
    await page.locator(".zilvo-about-letter").waitFor();
    expect(await endless(page)).toEqual([]);
    expect((await valuesOver(page, ".zilvo-about-letter", "translate", 2000)).length).toBeGreaterThanOrEqual(2);
    await page.close();
  });

  it("keeps the corners and the pictures still under reduced motion", async () => {
    const page = await open(signIn(), reduced);
    await page.locator('.access-qr[data-active="true"] .access-qr-image').waitFor();
    expect(await valuesOver(page, ".access-qr-corner", "opacity", 1300)).toHaveLength(1);
    await page.close();
  });
});

describe("sign-in success", () => {
  it("wipes the QR away from the top", async () => {
    const page = await open(signIn({ status: { status: "authenticated", profile: { user: { displayName: "Оля" }, servers: [] } } }));
    await page.locator(".access-qr-image").waitFor();
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await page.locator(".access-success").waitFor();
    // Held half way through the wipe (0.15 s delay, 0.5 s long).
    const clip = await page.evaluate(() => {
      const image = document.querySelector('.access-panel[data-success="methods"] .access-qr-image');
      const wipe = image?.getAnimations().find((a) => (a as CSSAnimation).animationName === "access-qr-dissolve");
      if (!image || !wipe) return null;
      wipe.pause();
      wipe.currentTime = 400;
      return getComputedStyle(image).clipPath;
    });
    const top = Number(/^inset\(([\d.]+)% 0px 0px\)$/.exec(clip ?? "")?.[1]);
    expect(top, String(clip)).toBeGreaterThan(10);
    expect(top, String(clip)).toBeLessThan(90);
    await page.close();
  });
});

describe("a sign-in held but not restored at start", () => {
  // Account A's sign-in is stored, but the restore found no network and no cached profile.
  const held = (auth: Scenario["auth"]): Scenario => ({
    commands: { ...signedInCommands(), profile_cached: null, profile_refresh: { __reject: "network: could not connect to the service" } },
    auth: { ...signIn().auth, ...auth },
  });
  const accountA = { ...profile, user: { ...profile.user, displayName: "Аккаунт А" } };
  const accountB = { ...profile, user: { ...profile.user, displayName: "Аккаунт Б" } };

  async function submitCode(page: Page) {
    await page.getByRole("button", { name: /Код доступа/ }).click();
    const field = page.getByLabel("Шестизначный код доступа");
    await field.waitFor();
    await field.fill("135790");
    await page.getByRole("button", { name: "Войти в аккаунт" }).click();
  }
  const signInBy = (way: string, page: Page) =>
    way === "code" ? submitCode(page) : page.evaluate(() => window.dispatchEvent(new Event("focus")));
  const profileCalls = async (page: Page) =>
    (await fakeCalls(page)).filter((c) => c.command === "profile_refresh" || c.command === "profile_cached").length;

  it.each(["code", "QR"])("signs in by %s to the account just confirmed", async (way) => {
    const authenticated = { status: "authenticated", profile: accountB };
    const page = await open(held(way === "code" ? { code: authenticated } : { status: authenticated }));
    await page.locator(".access-qr-image").waitFor();
    const restoring = await profileCalls(page);
    await signInBy(way, page);
    await page.locator(".zilvo-home").waitFor();
    await page.getByRole("button", { name: "Профиль" }).click();
    await page.getByText("Аккаунт Б").first().waitFor();
    expect(await page.getByText("Аккаунт А").count()).toBe(0);
    // The profile shown is the sign-in's own: nothing of the held sign-in is asked for.
    expect(await profileCalls(page)).toBe(restoring);
    await page.close();
  });

  // A sign-in refused because one is held: the page never carries on with the held account.
  it.each(["code", "QR"])("stays on the sign-in screen when a %s sign-in is refused for the held one", async (way) => {
    const refused = { __reject: "already_authenticated" };
    const scenario = held(way === "code" ? { code: refused } : { status: refused });
    scenario.commands.profile_refresh = { __each: [{ __reject: "network: could not connect to the service" }, accountA] };
    const page = await open(scenario);
    await page.locator(".access-qr-image").waitFor();
    const restoring = await profileCalls(page);
    await signInBy(way, page);
    await page.getByRole("alert").filter({ hasText: "Попробуйте ещё раз" }).waitFor();
    expect(await profileCalls(page)).toBe(restoring);
    expect(await page.locator(".zilvo-home").count()).toBe(0);
    expect(await page.locator(".access-success").count()).toBe(0);
    await page.close();
  });
});

describe("site exclusions", () => {
  // Entries the configuration builder would drop never reach the settings; the rest do.
  it.each([
    { typed: "http://bad site!", refused: true },
    { typed: "localhost", refused: true },
    { typed: "https://www.Example.com/path", refused: false },
  ])("takes $typed only when the core would get it", async ({ typed, refused }) => {
    const page = await open({ commands: signedInCommands() });
    await page.getByRole("button", { name: "Настройки" }).click();
    await page.getByRole("button", { name: /^Исключения/ }).first().click();
    const field = page.getByLabel("Домен");
    await field.fill(typed);
    await page.getByRole("button", { name: "Добавить" }).click();
    const updates = async () => (await fakeCalls(page)).filter((c) => c.command === "settings_update");
    if (refused) {
      await page.getByRole("alert").filter({ hasText: "Это не адрес сайта" }).waitFor();
      expect(await field.inputValue()).toBe(typed);
      expect(await field.getAttribute("aria-invalid")).toBe("true");
      expect(await updates()).toEqual([]);
      // Editing the entry takes the message away.
      await field.fill("example.org");
      await page.getByRole("alert").filter({ hasText: "Это не адрес сайта" }).waitFor({ state: "detached" });
    } else {
      await page.waitForFunction(() => (document.querySelector('[aria-label="Домен"]') as HTMLInputElement).value === "");
      const sent = await updates();
      expect(sent).toHaveLength(1);
      expect((sent[0].args.patch as { splitSites: string[] }).splitSites).toContain("example.com");
      expect(await page.getByRole("alert").count()).toBe(0);
    }
    await page.close();
  });
});

describe("home status line", () => {
  it("puts every view state on the status line in the frame that puts it on the badge", async () => {
    const page = await open({ commands: signedInCommands() });
    await page.locator(".zilvo-home-connection-text", { hasText: "Отключено" }).waitFor();
    const steps: [string, string | null, string, string][] = [
      ["Preparing", null, "Подготовка…", "Подготовка…"],
      ["Connecting", null, "Подключение…", "Подключение…"],
      ["Connected", null, "Подключено", "Активен"],
      ["Reconnecting", null, "Переподключение…", "Переподключение…"],
      ["Repairing", null, "Восстановление…", "Восстановление…"],
      ["Disconnecting", null, "Отключение…", "Отключение…"],
      ["Error", "core exited", "Ошибка связи", "Отключён"],
      ["WaitingForNetwork", null, "Нет соединения", "Отключён"],
      ["Preparing", null, "Подготовка…", "Подготовка…"],
      ["Disconnected", null, "Отключено", "Отключён"],
    ];
    for (const [status, lastError, line, badge] of steps) {
      const state = status === "Connected" ? connected(5, 1_000, 2_000) : { ...connected(0, 0, 0), status, lastError };
      await emitCoreEvent(page, { type: "runtime.snapshot", state });
      // Two frames: React has drawn the new state; the old text may still be fading out beside it.
      const shown = await page.evaluate(async () => {
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        const lines = [...document.querySelectorAll(".zilvo-home-connection-text")];
        return { lines: lines.map((e) => e.textContent), badge: document.querySelector(".zilvo-home-service")!.textContent };
      });
      expect(shown, status).toEqual({ lines: [line], badge });
    }
    await page.close();
  });
});

describe("home route line", () => {
  it("keeps the route and its latency whole in a box of its own size", async () => {
    const page = await open({ commands: signedInCommands({ vpn_get_status: connected(5, 1_000, 2_000) }) });
    await page.locator(".zilvo-home-connection-text", { hasText: "Подключено" }).waitFor();
    await page.setViewportSize({ width: 1256, height: 720 });
    const route = await page.evaluate(() => {
      const e = document.querySelector(".zilvo-home-route") as HTMLElement;
      return { text: e.textContent, contain: getComputedStyle(e).contain, cut: e.scrollWidth > e.clientWidth, height: e.clientHeight };
    });
    expect(route.text).toMatch(/ · 42 мс$/);
    expect(route.contain).toBe("strict");
    expect(route.cut).toBe(false);
    expect(route.height).toBeGreaterThanOrEqual(15);
    await page.close();
  });
});

describe("home session strip", () => {
  it.each([
    [1256, 720],
    [800, 560],
  ])("lays its figures out whole in one box of its own size at %ix%i", async (width, height) => {
    const page = await open({ commands: signedInCommands({ vpn_get_status: connected(5, 1_000, 2_000) }) });
    await page.setViewportSize({ width, height });
    await page.locator(".zilvo-session-clock").waitFor();
    const strip = await page.evaluate(() => {
      const e = document.querySelector(".zilvo-session") as HTMLElement;
      const cells = [...e.querySelectorAll(".zilvo-session-metric")] as HTMLElement[];
      return {
        contain: getComputedStyle(e).contain,
        cellContain: cells.map((c) => getComputedStyle(c).contain),
        // a label or figure reaching out of its cell, or a cell out of the strip
        cut: cells.filter((c) => {
          const cell = c.getBoundingClientRect();
          const inner = [...c.querySelectorAll(".zilvo-session-label, .zilvo-session-value")].map((x) => x.getBoundingClientRect());
          return cell.bottom > e.getBoundingClientRect().bottom || inner.some((r) => r.bottom > cell.bottom || r.right > cell.right);
        }).length,
        heights: cells.map((c) => c.clientHeight),
      };
    });
    expect(strip.contain).toBe("strict");
    expect(strip.cellContain).toEqual(["none", "none", "none"]);
    expect(strip.cut).toBe(0);
    for (const h of strip.heights) expect(h).toBeGreaterThanOrEqual(60);
    await page.close();
  });
});

describe("page updates", () => {
  // WebKit carries a message port's every message through its network process.
  it("renders each second's snapshot without posting to a message port", async () => {
    const page = await open({ commands: signedInCommands({ vpn_get_status: connected(5, 1_000, 2_000) }) });
    await page.locator(".zilvo-home-connection-text", { hasText: "Подключено" }).waitFor();
    await page.evaluate(() => {
      const w = window as unknown as { __posted: number };
      w.__posted = 0;
      const post = MessagePort.prototype.postMessage;
      MessagePort.prototype.postMessage = function (this: MessagePort, ...args: Parameters<typeof post>) {
        w.__posted += 1;
        return post.apply(this, args);
      } as typeof post;
    });
    for (const elapsed of [6, 7, 8]) {
      await emitCoreEvent(page, { type: "runtime.snapshot", state: connected(elapsed, 1_000 * elapsed, 2_000 * elapsed) });
      await page.locator(".zilvo-session", { hasText: `00:00:0${elapsed}` }).waitFor();
    }
    expect(await page.evaluate(() => (window as unknown as { __posted: number }).__posted)).toBe(0);
    await page.close();
  });
});

describe("reduced motion", () => {
  it("switches screens at once and shows the success check drawn without the wave", async () => {
    const page = await open(signIn({ status: { status: "authenticated", profile: { user: { displayName: "Оля" }, servers: [] } } }), reduced);
    await page.locator(".access-qr-image").waitFor();
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await page.locator(".access-success").waitFor();
    const success = await page.evaluate(() => ({
      dash: getComputedStyle(document.querySelector(".access-success-check")!).strokeDashoffset,
      wave: document.querySelector(".access-success-wave"),
      canvas: document.querySelector(".access-particles"),
    }));
    expect(success).toEqual({ dash: "0px", wave: null, canvas: null });
    await page.close();

    const home = await open({ commands: signedInCommands() }, reduced);
    await home.locator(".zilvo-home").waitFor();
    await home.getByRole("button", { name: "Профиль" }).click();
    const animation = await home.evaluate(() => {
      const view = document.querySelector(".screen-view")!;
      const card = document.querySelector(".profile-card")!;
      return [getComputedStyle(view).animationName, getComputedStyle(card).animationName];
    });
    expect(animation).toEqual(["none", "none"]);
    await shot(home, "profile-reduced-motion");
    await home.close();
  });

  it("changes the home status line at once", async () => {
    const page = await open({ commands: signedInCommands() }, reduced);
    await page.locator(".zilvo-home-connection-text", { hasText: "Отключено" }).waitFor();
    await emitCoreEvent(page, { type: "runtime.snapshot", state: connected(5, 1_000, 2_000) });
    // Two frames: React has drawn the new state, and a fade would have only begun.
    const shown = await page.evaluate(async () => {
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      return [...document.querySelectorAll(".zilvo-home-connection-text")].map((e) => [e.textContent, getComputedStyle(e).opacity]);
    });
    expect(shown).toEqual([["Подключено", "1"]]);
    await page.close();
  });

  it("plays the screen entry when motion is allowed", async () => {
    const page = await open({ commands: signedInCommands() });
    await page.locator(".zilvo-home").waitFor();
    await page.getByRole("button", { name: "О ZILVO" }).click();
    expect(await page.evaluate(() => getComputedStyle(document.querySelector(".screen-view")!).animationName)).toBe("zilvo-screen-enter");
    await page.close();
  });
});
