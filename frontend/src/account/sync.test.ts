import { afterEach, describe, expect, it, vi } from "vitest";
import type { SyncStatus } from "../runtime/types";
import { REMINDER_DISMISSED_ITEM, SYNC_STATUS_EVENT, SyncMonitor, announceSyncStatus, dismissReminder, reminderDismissed, statusLine } from "./sync";

const NOW = Date.UTC(2026, 11, 16, 8, 0);

describe("statusLine", () => {
  it.each<[string, SyncStatus, ReturnType<typeof statusLine>]>([
    ["never connected", { connected: false }, { tone: "idle", text: "未开启同步" }],
    ["removed elsewhere", { connected: false, origin: "https://x.test", issue: "本机已被移除，请重新配对" }, { tone: "error", text: "同步出错", detail: "本机已被移除，请重新配对" }],
    ["a failing sync", { connected: true, lastSync: NOW - 1000, issue: "同步请求失败（500）" }, { tone: "error", text: "同步出错", detail: "同步请求失败（500）" }],
    ["connected, not yet pulled", { connected: true }, { tone: "ok", text: "等待首次同步" }],
    ["just now", { connected: true, lastSync: NOW - 20_000 }, { tone: "ok", text: "已同步 · 刚刚" }],
    ["minutes", { connected: true, lastSync: NOW - 5 * 60_000 }, { tone: "ok", text: "已同步 · 5 分钟前" }],
    ["hours", { connected: true, lastSync: NOW - 3 * 3_600_000 }, { tone: "ok", text: "已同步 · 3 小时前" }],
    ["days", { connected: true, lastSync: NOW - 50 * 3_600_000 }, { tone: "ok", text: "已同步 · 2 天前" }],
  ])("%s", (_, status, line) => {
    expect(statusLine(status, NOW)).toEqual(line);
  });
});

describe("the reminder's dismissal", () => {
  it("is kept in the given storage and read back", () => {
    const items = new Map<string, string>();
    const storage = { getItem: (k: string) => items.get(k) ?? null, setItem: (k: string, v: string) => void items.set(k, v) };
    expect(reminderDismissed(storage)).toBe(false);
    dismissReminder(storage);
    expect(items.get(REMINDER_DISMISSED_ITEM)).toBe("1");
    expect(reminderDismissed(storage)).toBe(true);
  });

  it("counts as not dismissed when storage refuses", () => {
    const refusing = {
      getItem: () => {
        throw new Error("denied");
      },
      setItem: () => {
        throw new Error("denied");
      },
    };
    expect(() => dismissReminder(refusing)).not.toThrow();
    expect(reminderDismissed(refusing)).toBe(false);
    expect(reminderDismissed(null)).toBe(false);
  });
});

function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

function fakeApp() {
  return {
    SyncStatus: vi.fn(async (): Promise<SyncStatus> => ({ connected: true, lastSync: NOW })),
    Sync: vi.fn(async () => {}),
  };
}

describe("SyncMonitor", () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  it("never overlaps reads: requests during a read lead to exactly one more", async () => {
    const app = fakeApp();
    const first = deferred<SyncStatus>();
    app.SyncStatus.mockImplementationOnce(() => first.promise);
    const monitor = new SyncMonitor(app);
    const done = monitor.refresh();
    void monitor.refresh();
    void monitor.refresh();
    expect(app.SyncStatus).toHaveBeenCalledTimes(1);
    first.resolve({ connected: false });
    await done;
    expect(app.SyncStatus).toHaveBeenCalledTimes(2);
    expect(monitor.getState().status).toEqual({ connected: true, lastSync: NOW });
  });

  it("keeps the last status when a read fails, and says why", async () => {
    const app = fakeApp();
    const monitor = new SyncMonitor(app);
    await monitor.refresh();
    app.SyncStatus.mockRejectedValueOnce(new Error("Tarvo 桌面运行时未加载"));
    await monitor.refresh();
    expect(monitor.getState()).toMatchObject({ status: { connected: true }, readError: "Tarvo 桌面运行时未加载" });
    await monitor.refresh();
    expect(monitor.getState().readError).toBeNull();
  });

  it("reads on each watcher's own interval until it stops watching", async () => {
    vi.useFakeTimers();
    const app = fakeApp();
    const monitor = new SyncMonitor(app);
    const stop = monitor.watch(5_000);
    await vi.advanceTimersByTimeAsync(15_000);
    expect(app.SyncStatus).toHaveBeenCalledTimes(3);
    stop();
    await vi.advanceTimersByTimeAsync(15_000);
    expect(app.SyncStatus).toHaveBeenCalledTimes(3);
  });

  it("synchronises at start and on focus, reads on announcements, and lets go of the window when stopped", async () => {
    const app = fakeApp();
    const monitor = new SyncMonitor(app);
    const win = new EventTarget() as unknown as Window;
    const stop = monitor.start(win);
    await vi.waitFor(() => expect(app.Sync).toHaveBeenCalledTimes(1));
    win.dispatchEvent(new Event("focus"));
    await vi.waitFor(() => expect(app.Sync).toHaveBeenCalledTimes(2));
    const reads = app.SyncStatus.mock.calls.length;
    announceSyncStatus(win);
    await vi.waitFor(() => expect(app.SyncStatus.mock.calls.length).toBeGreaterThan(reads));
    stop();
    const after = [app.Sync.mock.calls.length, app.SyncStatus.mock.calls.length];
    win.dispatchEvent(new Event("focus"));
    win.dispatchEvent(new Event(SYNC_STATUS_EVENT));
    await Promise.resolve();
    expect([app.Sync.mock.calls.length, app.SyncStatus.mock.calls.length]).toEqual(after);
  });

  it("a requested sync throws its failure, ends syncing and reads the status again", async () => {
    const app = fakeApp();
    app.Sync.mockRejectedValueOnce(new Error("同步请求失败（500）"));
    const monitor = new SyncMonitor(app);
    const seen: boolean[] = [];
    monitor.subscribe(() => seen.push(monitor.getState().syncing));
    await expect(monitor.sync()).rejects.toThrow("同步请求失败（500）");
    expect(seen.slice(0, 2)).toEqual([true, false]);
    await vi.waitFor(() => expect(app.SyncStatus).toHaveBeenCalled());
  });

  it("a failed sync at start is not thrown: the status carries it", async () => {
    const app = fakeApp();
    app.Sync.mockRejectedValue(new Error("同步请求失败（500）"));
    const monitor = new SyncMonitor(app);
    monitor.start(new EventTarget() as unknown as Window);
    await vi.waitFor(() => expect(app.Sync).toHaveBeenCalled());
    await vi.waitFor(() => expect(monitor.getState().syncing).toBe(false));
  });
});
