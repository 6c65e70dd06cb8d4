import { afterEach, describe, expect, it, vi } from "vitest";
import type { UpdateInfo, UpdateProgress } from "../runtime/types";
import { CHECK_INTERVAL_MS, FIRST_CHECK_DELAY_MS, UpdateController, megabytes, publishedDay, stageText } from "./updates";

const INFO: UpdateInfo = {
  currentVersion: "0.1.6",
  latestVersion: "0.1.7",
  available: true,
  notes: "修复同步问题",
  downloadUrl: "https://example.test/p",
  sha256: "ab",
  size: 5_242_880,
  publishedAt: "2026-12-01",
};

function progress(stage: UpdateProgress["stage"], over: Partial<UpdateProgress> = {}): UpdateProgress {
  return { stage, percent: 100, downloaded: 10, total: 10, ...over };
}

describe("stageText", () => {
  it.each<[UpdateProgress, string]>([
    [progress("downloading", { percent: 0 }), "正在下载新版本 0%"],
    [progress("downloading", { percent: 42 }), "正在下载新版本 42%"],
    [progress("verifying"), "正在校验安装包完整性…"],
    [progress("installing"), "正在替换程序，即将自动重启…"],
    [progress("done"), "更新已就绪，正在重启…"],
    [progress("error", { message: "安装包校验失败（期望 a，实际 b）" }), "安装包校验失败（期望 a，实际 b）"],
    [progress("error"), "更新失败"],
  ])("%j → %s", (p, text) => {
    expect(stageText(p)).toBe(text);
  });
});

it.each([
  [0, "0.0 MB"],
  [5_242_880, "5.0 MB"],
  [1_572_864, "1.5 MB"],
  [-1, "0.0 MB"],
])("megabytes(%j) is %s", (bytes, text) => {
  expect(megabytes(bytes)).toBe(text);
});

it.each([
  ["2026-12-01T20:00:00Z", "Asia/Shanghai", "2026-12-02"],
  ["2026-12-01T20:00:00Z", "America/New_York", "2026-12-01"],
  ["十二月初", "Asia/Shanghai", "十二月初"],
  ["", "Asia/Shanghai", ""],
])("published %j in %s shows as %j", (text, zone, shown) => {
  expect(publishedDay(text, zone)).toBe(shown);
});

function setup() {
  let handler: ((p: UpdateProgress) => void) | null = null;
  const app = { CheckUpdate: vi.fn(async () => INFO), ApplyUpdate: vi.fn(async () => {}) };
  const unsubscribe = vi.fn(() => {
    handler = null;
  });
  const controller = new UpdateController({
    app,
    onProgress: (h) => {
      handler = h;
      return unsubscribe;
    },
  });
  return { app, controller, unsubscribe, emit: (p: UpdateProgress) => handler?.(p) };
}

describe("UpdateController", () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  it("checks quietly after the first delay and then on the interval", async () => {
    vi.useFakeTimers();
    const { app, controller } = setup();
    const stop = controller.start();
    await vi.advanceTimersByTimeAsync(FIRST_CHECK_DELAY_MS - 1);
    expect(app.CheckUpdate).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(app.CheckUpdate).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(2 * CHECK_INTERVAL_MS);
    expect(app.CheckUpdate).toHaveBeenCalledTimes(3);
    stop();
    await vi.advanceTimersByTimeAsync(CHECK_INTERVAL_MS);
    expect(app.CheckUpdate).toHaveBeenCalledTimes(3);
  });

  it("a quiet failure shows nothing; a requested one shows its text", async () => {
    const { app, controller } = setup();
    app.CheckUpdate.mockRejectedValue(new Error("未配置更新服务地址"));
    await controller.check(true);
    expect(controller.getState().checkError).toBeNull();
    await controller.check();
    expect(controller.getState()).toMatchObject({ checkError: "未配置更新服务地址", checking: false, offer: null });
  });

  it("offers an available update; a declined version is offered again only when asked", async () => {
    const { controller } = setup();
    await controller.check(true);
    expect(controller.getState().offer).toEqual(INFO);
    controller.dismiss();
    await controller.check(true);
    expect(controller.getState().offer).toBeNull();
    await controller.check();
    expect(controller.getState().offer).toEqual(INFO);
  });

  it("does not offer when nothing newer is available", async () => {
    const { app, controller } = setup();
    app.CheckUpdate.mockResolvedValue({ ...INFO, available: false, latestVersion: "0.1.6" });
    await controller.check();
    expect(controller.getState()).toMatchObject({ offer: null, info: { available: false }, checkError: null });
  });

  it("follows the progress events while installing; the dialog cannot be closed meanwhile", async () => {
    const { app, controller, emit } = setup();
    await controller.check();
    app.ApplyUpdate.mockImplementation(() => new Promise(() => {}));
    void controller.install();
    emit(progress("downloading", { percent: 37 }));
    expect(stageText(controller.getState().progress!)).toBe("正在下载新版本 37%");
    controller.dismiss();
    expect(controller.getState().offer).toEqual(INFO);
    emit(progress("installing"));
    expect(controller.getState()).toMatchObject({ installing: true, installError: null, progress: { stage: "installing" } });
  });

  it("an error event and the refused call both end in the error text, and the events are let go", async () => {
    const { app, controller, emit, unsubscribe } = setup();
    await controller.check();
    app.ApplyUpdate.mockImplementation(async () => {
      emit(progress("error", { message: "下载更新包失败（HTTP 404）" }));
      throw new Error("下载更新包失败（HTTP 404）");
    });
    await controller.install();
    expect(controller.getState()).toMatchObject({ installing: false, installError: "下载更新包失败（HTTP 404）" });
    expect(unsubscribe).toHaveBeenCalled();
    controller.dismiss();
    expect(controller.getState().offer).toBeNull();
  });
});
