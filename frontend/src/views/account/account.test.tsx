import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { SYNC_STATUS_EVENT } from "../../account/sync";
import type { AppMethods } from "../../runtime/app";
import type { Runtime } from "../../runtime/runtime";
import type { DeviceList, SyncStatus, UpdateInfo, UpdateProgress } from "../../runtime/types";
import { AccountProvider } from "./AccountProvider";
import { AccountSection } from "./AccountSection";
import { UpdateCheck } from "./UpdateCheck";

const INFO: UpdateInfo = {
  currentVersion: "0.1.6",
  latestVersion: "0.1.7",
  available: true,
  notes: "修复同步问题",
  downloadUrl: "http://127.0.0.1:1/p",
  sha256: "ab",
  size: 3_145_728,
  publishedAt: "2026-12-01",
};

function setup({ status = { connected: false } as SyncStatus, planCount = 0, streaming = (): boolean => false } = {}) {
  let progress: ((p: UpdateProgress) => void) | null = null;
  const app = {
    SyncStatus: vi.fn(async () => status),
    Sync: vi.fn(async () => {}),
    RequestCode: vi.fn(async () => {}),
    SignIn: vi.fn(async () => {}),
    DeviceName: vi.fn(async () => "书房电脑"),
    Logout: vi.fn(async () => {}),
    Devices: vi.fn(
      async (): Promise<DeviceList> => ({
        current: "d2",
        devices: [
          { id: "d1", name: "手机", platform: "ios" },
          { id: "d2", name: "书房电脑", platform: "desktop" },
        ],
      }),
    ),
    RemoveDevice: vi.fn(async () => {}),
    CheckUpdate: vi.fn(async () => INFO),
    ApplyUpdate: vi.fn(() => new Promise<void>(() => {})),
  };
  const runtime = {
    subscribe: (_: string, handler: (p: UpdateProgress) => void) => {
      progress = handler;
      return () => (progress = null);
    },
  } as unknown as Runtime;
  render(
    <AccountProvider app={app as unknown as AppMethods} runtime={runtime} planCount={planCount} streaming={streaming}>
      <AccountSection />
      <UpdateCheck />
    </AccountProvider>,
  );
  return { app, emit: (p: UpdateProgress) => act(() => progress?.(p)) };
}

async function openSignIn() {
  const section = await screen.findByTestId("account-section");
  fireEvent.click(within(section).getByRole("button", { name: "登录" }));
  return screen.getByTestId("sign-in-dialog");
}

afterEach(() => {
  cleanup();
  sessionStorage.clear();
  vi.useRealTimers();
});

describe("the sign-in dialog", () => {
  it("refuses a 5-digit code before any call", async () => {
    const { app } = setup();
    const dialog = await openSignIn();
    fireEvent.click(within(dialog).getByRole("radio", { name: "验证码" }));
    fireEvent.change(within(dialog).getByLabelText("邮箱"), { target: { value: "li@example.com" } });
    fireEvent.change(within(dialog).getByLabelText("邮件验证码"), { target: { value: "12345" } });
    fireEvent.click(within(dialog).getByRole("button", { name: "登录" }));
    expect(await within(dialog).findByRole("alert")).toHaveProperty("textContent", "请输入 6 位数字验证码");
    expect(app.DeviceName).not.toHaveBeenCalled();
    expect(app.SignIn).not.toHaveBeenCalled();
  });

  it("offers no second code within 60 s, and again after", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const { app } = setup();
    const dialog = await openSignIn();
    fireEvent.click(within(dialog).getByRole("radio", { name: "注册" }));
    fireEvent.change(within(dialog).getByLabelText("邮箱"), { target: { value: "li@example.com" } });
    fireEvent.click(within(dialog).getByRole("button", { name: "获取验证码" }));
    const waiting = await within(dialog).findByRole("button", { name: /秒后可重新获取/ });
    expect(waiting).toHaveProperty("disabled", true);
    expect(app.RequestCode.mock.calls).toEqual([[expect.any(String), "li@example.com"]]);
    await act(() => vi.advanceTimersByTimeAsync(60_000));
    expect(within(dialog).getByRole("button", { name: "重新获取" })).toHaveProperty("disabled", false);
  });

  it("refuses while a reply streams and calls nothing", async () => {
    const { app } = setup({ streaming: () => true });
    const dialog = await openSignIn();
    fireEvent.change(within(dialog).getByLabelText("邮箱"), { target: { value: "li@example.com" } });
    fireEvent.change(within(dialog).getByLabelText("密码"), { target: { value: "pw" } });
    fireEvent.click(within(dialog).getByRole("button", { name: "登录" }));
    expect(await within(dialog).findByRole("alert")).toHaveProperty("textContent", "请先结束当前对话生成");
    expect(app.SignIn).not.toHaveBeenCalled();
  });

  it("with plans on this computer, asks first; then signs in, announces the change and closes", async () => {
    const { app } = setup({ planCount: 2 });
    const announced = vi.fn();
    window.addEventListener(SYNC_STATUS_EVENT, announced);
    const dialog = await openSignIn();
    fireEvent.change(within(dialog).getByLabelText("邮箱"), { target: { value: "li@example.com" } });
    fireEvent.change(within(dialog).getByLabelText("密码"), { target: { value: "pw" } });
    fireEvent.click(within(dialog).getByRole("button", { name: "登录" }));
    expect(within(dialog).getByRole("alert").textContent).toContain("这台电脑将只显示该账号的数据");
    expect(app.SignIn).not.toHaveBeenCalled();
    fireEvent.click(within(dialog).getByRole("button", { name: "继续登录" }));
    await vi.waitFor(() => expect(screen.queryByTestId("sign-in-dialog")).toBeNull());
    expect(app.SignIn.mock.calls).toEqual([["https://api.tarvo.app", "li@example.com", "", "书房电脑", "password", "pw"]]);
    expect(announced).toHaveBeenCalled();
    window.removeEventListener(SYNC_STATUS_EVENT, announced);
  });
});

describe("the account settings", () => {
  it("for an account: this computer marked 本机, removal after confirming, and 退出登录", async () => {
    const { app } = setup({ status: { connected: true, account: "li@example.com", lastSync: Date.now() } });
    const list = await screen.findByTestId("device-list");
    const rows = within(list).getAllByRole("listitem");
    expect(rows.map((r) => r.textContent?.includes("本机"))).toEqual([true, false]);
    fireEvent.click(within(rows[1]!).getByRole("button", { name: "移除 手机" }));
    fireEvent.click(within(rows[1]!).getByRole("button", { name: "确认移除" }));
    await vi.waitFor(() => expect(app.RemoveDevice.mock.calls).toEqual([["d1"]]));
    await screen.findByText("已移除 手机");
    expect(screen.getByRole("button", { name: "退出登录" })).toBeTruthy();
    expect(screen.queryByRole("button", { name: "断开" })).toBeNull();
    expect(screen.queryByRole("button", { name: "登录" })).toBeNull();
  });

  it("for a device without account, offers 登录 and 断开, and 立即同步 shows a failure", async () => {
    const { app } = setup({ status: { connected: true } });
    app.Sync.mockRejectedValue(new Error("同步请求失败（500）"));
    expect(await screen.findByRole("button", { name: "登录" })).toBeTruthy();
    fireEvent.click(await screen.findByRole("button", { name: "断开" }));
    fireEvent.click(within(screen.getByRole("group", { name: "确认断开" })).getByRole("button", { name: "断开" }));
    await screen.findByText("已断开");
    expect(app.Logout).toHaveBeenCalledTimes(1);
    fireEvent.click(screen.getByRole("button", { name: "立即同步" }));
    expect((await screen.findByRole("alert")).textContent).toBe("同步请求失败（500）");
  });
});

describe("the update dialog", () => {
  it("shows the versions and size, follows the stages, and shows an error stage's message", async () => {
    const { app, emit } = setup();
    fireEvent.click(screen.getByRole("button", { name: "检查更新" }));
    const dialog = await screen.findByTestId("update-dialog");
    expect(dialog.textContent).toContain("0.1.7");
    expect(dialog.textContent).toContain("3.0 MB");
    expect(dialog.textContent).toContain("修复同步问题");
    fireEvent.click(within(dialog).getByRole("button", { name: "一键更新并重启" }));
    expect(app.ApplyUpdate).toHaveBeenCalledTimes(1);
    emit({ stage: "downloading", percent: 42, downloaded: 42, total: 100 });
    expect(within(dialog).getByTestId("update-stage").textContent).toBe("正在下载新版本 42%");
    emit({ stage: "error", percent: 0, downloaded: 0, total: 100, message: "安装包校验失败（期望 a，实际 b）" });
    expect(within(dialog).getByTestId("update-error").textContent).toBe("安装包校验失败（期望 a，实际 b）");
  });
});
