import { describe, expect, it } from "vitest";
import { createSettingsStore, defaultSettings } from "../../src/bridge/settings";
import type { SettingsPatch } from "../../src/types";
import { deferred } from "./fakeShell";

function scriptedBackend() {
  const gets: ReturnType<typeof deferred<Record<string, unknown>>>[] = [];
  const updates: { patch: SettingsPatch; answer: ReturnType<typeof deferred<Record<string, unknown>>> }[] = [];
  return {
    gets,
    updates,
    backend: {
      settingsGet: () => {
        const d = deferred<Record<string, unknown>>();
        gets.push(d);
        return d.promise;
      },
      settingsUpdate: (patch: SettingsPatch) => {
        const d = deferred<Record<string, unknown>>();
        updates.push({ patch, answer: d });
        return d.promise;
      },
    },
  };
}

const tick = () => new Promise((r) => setTimeout(r, 0));

describe("settings store", () => {
  it("shares one settings_get between simultaneous loads and overlays the defaults", async () => {
    const s = scriptedBackend();
    const store = createSettingsStore(s.backend);
    const a = store.loadSettings();
    const b = store.loadSettings();
    expect(s.gets).toHaveLength(1);
    s.gets[0].resolve({ connectionMode: "proxy" });
    expect(await a).toEqual({ connectionMode: "proxy" });
    expect(await b).toEqual({ connectionMode: "proxy" });
    expect(store.getCurrent()).toEqual({ ...defaultSettings, connectionMode: "proxy" });
    expect(store.getCurrent()!.splitSites).toEqual([]);
    store.loadSettings();
    expect(s.gets).toHaveLength(2);
  });

  it("rejects every sharer of a failed load and keeps the current value", async () => {
    const s = scriptedBackend();
    const store = createSettingsStore(s.backend);
    const a = store.loadSettings();
    const b = store.loadSettings();
    s.gets[0].reject("settings io error: disk");
    await expect(a).rejects.toBe("settings io error: disk");
    await expect(b).rejects.toBe("settings io error: disk");
    expect(store.getCurrent()).toBeNull();
  });

  it("runs updates one after another in call order and survives a failed one", async () => {
    const s = scriptedBackend();
    const store = createSettingsStore(s.backend);
    let told = 0;
    store.subscribe(() => told++);
    const first = store.updateSettings({ autoConnect: true });
    const second = store.updateSettings({ launchOnBoot: true });
    const third = store.updateSettings({ splitMode: "exclude" });
    await tick();
    expect(s.updates.map((u) => u.patch)).toEqual([{ autoConnect: true }]);
    s.updates[0].answer.resolve({ autoConnect: true });
    await first;
    await tick();
    expect(s.updates).toHaveLength(2);
    s.updates[1].answer.reject("platform error: autostart");
    await expect(second).rejects.toBe("platform error: autostart");
    await tick();
    expect(s.updates.map((u) => u.patch)).toEqual([{ autoConnect: true }, { launchOnBoot: true }, { splitMode: "exclude" }]);
    s.updates[2].answer.resolve({ autoConnect: true, splitMode: "exclude" });
    await third;
    expect(store.getCurrent()).toEqual({ ...defaultSettings, autoConnect: true, splitMode: "exclude" });
    expect(told).toBe(2);
  });

  it("makes an edit from the settings as the earlier replies left them, a failed one included", async () => {
    const s = scriptedBackend();
    const store = createSettingsStore(s.backend);
    const load = store.loadSettings();
    s.gets[0].resolve({ splitSites: ["x.ru"] });
    await load;
    const add = (site: string) => store.updateSettings((current) => ({ splitSites: [...current.splitSites, site] }));
    const first = add("a.ru");
    const second = add("b.ru");
    const third = add("c.ru");
    await tick();
    s.updates[0].answer.resolve({ splitSites: ["x.ru", "a.ru"] });
    await first;
    await tick();
    s.updates[1].answer.reject("settings io error: disk");
    await expect(second).rejects.toBe("settings io error: disk");
    await tick();
    s.updates[2].answer.resolve({ splitSites: ["x.ru", "a.ru", "c.ru"] });
    await third;
    expect(s.updates.map((u) => u.patch)).toEqual([
      { splitSites: ["x.ru", "a.ru"] },
      { splitSites: ["x.ru", "a.ru", "b.ru"] },
      { splitSites: ["x.ru", "a.ru", "c.ru"] },
    ]);
  });

  it("drops a load answer that arrives after a newer update was stored", async () => {
    const s = scriptedBackend();
    const store = createSettingsStore(s.backend);
    const load = store.loadSettings();
    const update = store.updateSettings({ connectionMode: "proxy" });
    await tick();
    s.updates[0].answer.resolve({ connectionMode: "proxy" });
    await update;
    s.gets[0].resolve({ connectionMode: "tun" });
    expect(await load).toEqual({ connectionMode: "tun" });
    expect(store.getCurrent()!.connectionMode).toBe("proxy");
  });

  it("keeps a load answer that arrives before an update finishes", async () => {
    const s = scriptedBackend();
    const store = createSettingsStore(s.backend);
    const load = store.loadSettings();
    const update = store.updateSettings({ connectionMode: "proxy" });
    s.gets[0].resolve({ connectionMode: "tun", autoConnect: true });
    await load;
    expect(store.getCurrent()!.autoConnect).toBe(true);
    await tick();
    s.updates[0].answer.resolve({ connectionMode: "proxy", autoConnect: true });
    await update;
    expect(store.getCurrent()!.connectionMode).toBe("proxy");
  });
});
