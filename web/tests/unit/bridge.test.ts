import { describe, expect, it, vi } from "vitest";
import { desktopCommands } from "../../src/bridge/commands";
import { externalLinks, isExternalUrl, openExternal } from "../../src/bridge/links";
import { subscribeCoreEvents } from "../../src/bridge/shell";
import { platformLabelFor } from "../../src/bridge/constants";
import { deferred, flush, installFakeShell } from "./fakeShell";

describe("openExternal", () => {
  it.each([
    [externalLinks.billing, "subscription"],
    [externalLinks.devices, "devices"],
    [externalLinks.account, "overview"],
    [`${externalLinks.account}?view=applications`, "overview"],
  ])("opens %s through the account hand-off as %s", async (link, section) => {
    const shell = installFakeShell({ open_account_section: () => null });
    await openExternal(link);
    expect(shell.calls).toEqual([{ command: "open_account_section", args: { section } }]);
  });

  it("falls back to the unchanged link text when the hand-off fails", async () => {
    const shell = installFakeShell({
      open_account_section: () => {
        throw "desktop_login_required";
      },
      open_external_url: () => null,
    });
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    await openExternal(externalLinks.devices);
    expect(shell.calls.map((c) => c.command)).toEqual(["open_account_section", "open_external_url"]);
    expect(shell.calls[1].args).toEqual({ rawUrl: externalLinks.devices });
    expect(warn.mock.calls[0][0]).toBe("[ZILVO desktop] Secure website handoff unavailable; opening website login");
  });

  it.each(["tg://resolve?domain=zilvo", "mailto:help@zilvo.example", "https://t.me/zilvo_vpn_bot", "https://zilvo.example/account/x"])(
    "sends %s straight to open_external_url",
    async (link) => {
      const shell = installFakeShell({ open_external_url: () => null });
      await openExternal(link);
      expect(shell.calls).toEqual([{ command: "open_external_url", args: { rawUrl: link } }]);
    },
  );

  it("rejects file: and non-URL texts and calls nothing", async () => {
    const shell = installFakeShell({});
    await expect(openExternal("file:///etc/passwd")).rejects.toThrow("Unsupported external protocol");
    await expect(openExternal("not a url")).rejects.toThrow();
    expect(shell.calls).toEqual([]);
  });

  it("resolves and logs when open_external_url fails", async () => {
    installFakeShell({
      open_external_url: () => {
        throw "unsupported_external_url";
      },
    });
    const error = vi.spyOn(console, "error").mockImplementation(() => undefined);
    await expect(openExternal("https://example.com/")).resolves.toBeUndefined();
    expect(error.mock.calls[0][0]).toBe("[ZILVO desktop] Failed to open external URL");
  });

  it.each([
    ["https://zilvo.example", true],
    ["http://x.test/", true],
    ["tg://msg", true],
    ["mailto:a@b.c", true],
    ["file:///x", false],
    ["javascript:alert(1)", false],
    ["/relative", false],
    ["", false],
  ])("isExternalUrl(%s) is %s", (text, expected) => {
    expect(isExternalUrl(text)).toBe(expected);
  });
});

describe("command bridge", () => {
  it("rejects every wrapper outside the shell and never subscribes", async () => {
    await expect(desktopCommands.vpnGetStatus()).rejects.toThrow();
    await expect(desktopCommands.settingsUpdate({ autoConnect: true })).rejects.toThrow();
    const handler = vi.fn();
    const unsubscribe = subscribeCoreEvents(handler);
    expect(() => unsubscribe()).not.toThrow();
    expect(handler).not.toHaveBeenCalled();
  });

  it("passes each wrapper's single argument key", async () => {
    const shell = installFakeShell({ vpn_connect: () => null, open_external_url: () => null, settings_update: () => ({}) });
    await desktopCommands.vpnConnect({ serverCode: "auto", transportMode: "auto" });
    await desktopCommands.openExternalUrl("https://zilvo.example");
    await desktopCommands.settingsUpdate({ splitApps: [] });
    expect(shell.calls.map((c) => c.args)).toEqual([
      { input: { serverCode: "auto", transportMode: "auto" } },
      { rawUrl: "https://zilvo.example" },
      { patch: { splitApps: [] } },
    ]);
  });

  it("removes the listener as soon as a late listen answers after unsubscribing", async () => {
    const shell = installFakeShell({});
    const answer = deferred<() => void>();
    const removed = vi.fn();
    let delivered: ((p: unknown) => void) | null = null;
    shell.bridge.listen = vi.fn((_event: string, h: (p: unknown) => void) => {
      delivered = h;
      return answer.promise;
    }) as never;
    const handler = vi.fn();
    const unsubscribe = subscribeCoreEvents(handler);
    unsubscribe();
    answer.resolve(removed);
    await flush();
    expect(removed).toHaveBeenCalledOnce();
    delivered!({ type: "runtime.snapshot" });
    expect(handler).not.toHaveBeenCalled();
  });

  it("delivers events until unsubscribed and warns when listening fails", async () => {
    const shell = installFakeShell({});
    const handler = vi.fn();
    const unsubscribe = subscribeCoreEvents(handler);
    await flush();
    shell.emit("zilvo://core-event", { type: "profile.updated" });
    unsubscribe();
    shell.emit("zilvo://core-event", { type: "profile.updated" });
    expect(handler).toHaveBeenCalledTimes(1);
    expect(shell.listenerCount("zilvo://core-event")).toBe(0);

    shell.bridge.listen = vi.fn(() => Promise.reject("denied")) as never;
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    subscribeCoreEvents(handler);
    await flush();
    expect(warn).toHaveBeenCalledWith("ZILVO core event bridge is not available yet.", "denied");
  });

  it.each([
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15", "Linux"],
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64) Edg/120", "Windows"],
    ["Mozilla/5.0 (Linux; Android 14)", "Windows"],
  ])("platform label of %s is %s", (ua, label) => {
    expect(platformLabelFor(ua)).toBe(label);
  });
});
