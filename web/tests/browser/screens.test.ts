import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { injectFakeBridge, type Scenario } from "./fakeBridge";
import { connected, profile, signedInCommands } from "./fixtures";
import { launchBrowser, screenshotDir, servePage, shot, type Browser, type PageServer } from "./harness";
import { overflowing } from "./overflow";

let server: PageServer;
let browser: Browser;

beforeAll(async () => {
  server = await servePage();
  browser = await launchBrowser();
  console.log(`screenshots: ${screenshotDir}`);
});

afterAll(async () => {
  await browser?.close();
  await server?.close();
});

// The largest window, the size it opens at on a 1280×744 work area, and the smallest.
const sizes = [
  { width: 1280, height: 720 },
  { width: 1256, height: 720 },
  { width: 800, height: 560 },
];

const signInScenario = (): Scenario => ({
  commands: { vpn_get_status: null, account_has_session: false, open_external_url: null },
  auth: {
    start: {
      status: "pending",
      selector: "sel-1",
      secret: "sec-1",
      telegramUrl: "https://t.me/zilvo_vpn_bot?start=login_7f3a9c2e1b",
      websiteUrl: "https://zilvo.example/login/desktop?request=7f3a9c2e1b",
      expiresAt: new Date(Date.now() + 10 * 60_000).toISOString(),
      pollAfterMs: 60_000,
    },
    status: { status: "pending" },
  },
});

async function openPage(scenario: Scenario, size: { width: number; height: number }): Promise<Page> {
  const page = await browser.context.newPage();
  await page.setViewportSize(size);
  await injectFakeBridge(page, scenario);
  await page.goto(server.url);
  return page;
}

async function settle(page: Page) {
  await page.evaluate(() => document.fonts.ready);
  await page.waitForTimeout(700);
}

/** Takes the screenshot and checks that nothing on the screen is cut off. */
async function look(page: Page, name: string) {
  await settle(page);
  await shot(page, name);
  expect(await overflowing(page), name).toEqual([]);
}

describe.each(sizes)("screens at $width×$height", (size) => {
  const tag = `${size.width}x${size.height}`;

  it("sign-in screen", async () => {
    const page = await openPage(signInScenario(), size);
    await page.locator(".access-qr-image").waitFor();
    await look(page, `signin-${tag}`);
    const columns = await page.locator(".access-layout").evaluate((el) => getComputedStyle(el).gridTemplateColumns.split(" ").length);
    expect(columns).toBe(2);
    await page.getByRole("button", { name: /Код доступа/ }).click();
    await page.waitForFunction(() => document.activeElement?.getAttribute("aria-label") === "Шестизначный код доступа");
    await page.keyboard.type("4821");
    await look(page, `signin-code-${tag}`);
    await page.close();
  });

  it("home screen, connected", async () => {
    const page = await openPage({ commands: signedInCommands({ vpn_get_status: connected(3725, 2_400_000, 734_000_000) }) }, size);
    await page.locator(".zilvo-home-server-row").first().waitFor();
    await page.locator(".zilvo-home-server-ping", { hasText: "мс" }).first().waitFor();
    await look(page, `home-${tag}`);
    const rail = await page.locator(".zilvo-frame-rail").evaluate((el) => el.getBoundingClientRect().width);
    expect(rail).toBe(size.width > 980 ? 174 : 64);
    // The figures change every second; the masked scene must not lie under them.
    const [sceneBottom, stripTop] = await page.evaluate(() => [
      document.querySelector(".zilvo-home-hero-scene")!.getBoundingClientRect().bottom,
      document.querySelector(".zilvo-session")!.getBoundingClientRect().top,
    ]);
    expect(sceneBottom).toBeLessThanOrEqual(stripTop);
    await page.close();
  });

  it("home screen, disconnected", async () => {
    const page = await openPage({ commands: signedInCommands() }, size);
    await page.locator(".zilvo-home-server-row").first().waitFor();
    await look(page, `home-off-${tag}`);
    await page.getByRole("button", { name: "Сортировка серверов" }).click();
    await page.getByRole("menu", { name: "Сортировка" }).waitFor();
    await look(page, `home-sort-${tag}`);
    await page.close();
  });

  for (const [label, name] of [
    ["Профиль", "profile"],
    ["Настройки", "settings"],
    ["О ZILVO", "about"],
  ] as const) {
    it(`${name} screen`, async () => {
      // The longest plan title: a tariff without a name of its own.
      const plain = { ...profile, user: { ...profile.user, subscriptionTariff: null } };
      const page = await openPage({ commands: signedInCommands({ profile_cached: plain, profile_refresh: plain }) }, size);
      await page.getByRole("button", { name: label }).click();
      await page.waitForSelector(`.zilvo-desktop-frame[data-view="${name}"]`);
      await look(page, `${name}-${tag}`);
      if (name === "settings") {
        await page.getByRole("button", { name: /Исключения/ }).first().click();
        await look(page, `settings-split-${tag}`);
        await page.getByRole("button", { name: "Выбрать приложения" }).click();
        await page.getByRole("dialog").waitFor();
        await look(page, `settings-picker-${tag}`);
        await page.keyboard.press("Escape");
        await page.getByRole("dialog").waitFor({ state: "detached" });
        await page.getByRole("button", { name: /Обновления/ }).first().click();
        await look(page, `settings-updates-${tag}`);
      }
      await page.close();
    });
  }
});
