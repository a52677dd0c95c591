import { desktopCommands, type AccountSection } from "./commands";
import { LOG_PREFIX } from "./shell";

// The service's own addresses. The back end's link allow-list admits exactly these hosts.
export const serviceWebRoot = "https://zilvo.example";
const accountPage = `${serviceWebRoot}/account`;

export const externalLinks = {
  account: accountPage,
  billing: `${accountPage}?view=subscription`,
  devices: `${accountPage}?view=overview&panel=devices`,
  telegram: "https://t.me/zilvo_vpn_bot",
  support: "https://t.me/zilvo_support",
} as const;

export const accountApplicationsLink = `${externalLinks.account}?view=applications`;

export const externalProtocols: ReadonlySet<string> = new Set(["http:", "https:", "tg:", "mailto:"]);

export function isExternalUrl(text: string): boolean {
  try {
    return externalProtocols.has(new URL(text).protocol);
  } catch {
    return false;
  }
}

function accountSectionOf(url: URL): AccountSection | null {
  const account = new URL(externalLinks.account);
  if (url.origin !== account.origin || url.pathname !== "/account") return null;
  if (url.searchParams.get("panel") === "devices") return "devices";
  if (url.searchParams.get("view") === "subscription") return "subscription";
  return "overview";
}

/** Opens a link outside the page: account links through the signed-in hand-off first. */
export async function openExternal(text: string): Promise<void> {
  const url = new URL(text);
  if (!externalProtocols.has(url.protocol)) throw new Error("Unsupported external protocol");
  const section = accountSectionOf(url);
  if (section) {
    try {
      await desktopCommands.openAccountSection(section);
      return;
    } catch (reason) {
      console.warn(`${LOG_PREFIX}Secure website handoff unavailable; opening website login`, reason);
    }
  }
  try {
    await desktopCommands.openExternalUrl(text);
  } catch (reason) {
    console.error(`${LOG_PREFIX}Failed to open external URL`, reason);
  }
}
