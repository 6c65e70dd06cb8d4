import { describe, expect, it, vi } from "vitest";
import type { SignInMethod } from "../runtime/types";
import { ADMIN_USER_NAME, formProblem, requestCode, resendWait, signIn, type SignInForm } from "./signIn";

const ORIGIN = "http://127.0.0.1:4100";

function fakeApp() {
  return {
    RequestCode: vi.fn(async () => {}),
    SignIn: vi.fn(async () => {}),
    DeviceName: vi.fn(async () => "书房电脑"),
  };
}

function form(method: SignInMethod, over: Partial<SignInForm> = {}): SignInForm {
  return { method, identifier: "li@example.com", code: "123456", password: "secret-pass", ...over };
}

describe("formProblem", () => {
  it.each<[string, SignInForm, string | null]>([
    ["password sign-in needs no code", form("password", { code: "" }), null],
    ["the administrator name with its password", form("password", { identifier: ADMIN_USER_NAME }), null],
    ["the administrator name cannot receive codes", form("verify", { identifier: ADMIN_USER_NAME }), "请输入有效的邮箱地址"],
    ["an empty identifier", form("password", { identifier: "  " }), "请输入邮箱"],
    ["not an e-mail address", form("password", { identifier: "li@example" }), "请输入有效的邮箱地址"],
    ["a space inside the address", form("verify", { identifier: "li @example.com" }), "请输入有效的邮箱地址"],
    ["a 5-digit code", form("verify", { code: "12345" }), "请输入 6 位数字验证码"],
    ["a 7-digit code", form("register", { code: "1234567" }), "请输入 6 位数字验证码"],
    ["letters in the code", form("reset", { code: "12a456" }), "请输入 6 位数字验证码"],
    ["code sign-in needs no password", form("verify", { password: "" }), null],
    ["password sign-in without password", form("password", { password: "" }), "请输入密码"],
    ["any old password is checked by the service", form("password", { password: "x" }), null],
    ["a short new password", form("register", { password: "1234567" }), "新密码至少 8 位"],
    ["a new password of eight", form("reset", { password: "12345678" }), null],
  ])("%s", (_, value, problem) => {
    expect(formProblem(value)).toBe(problem);
  });
});

describe("resendWait", () => {
  it.each([
    [null, 0, 0],
    [1_000, 1_000, 60],
    [1_000, 1_001, 60],
    [1_000, 59_500, 2],
    [1_000, 61_000, 0],
    [1_000, 90_000, 0],
  ])("sent at %j, now %j: wait %j s", (sentAt, now, wait) => {
    expect(resendWait(sentAt, now)).toBe(wait);
  });
});

describe("signIn", () => {
  it("sends the trimmed form with the computer's name; the code only for code methods, the password only where needed", async () => {
    const app = fakeApp();
    await signIn({ app, origin: ORIGIN, streaming: () => false }, form("password", { identifier: " li@example.com ", code: "999999" }));
    await signIn({ app, origin: ORIGIN, streaming: () => false }, form("verify", { code: " 654321 " }));
    expect(app.SignIn.mock.calls).toEqual([
      [ORIGIN, "li@example.com", "", "书房电脑", "password", "secret-pass"],
      [ORIGIN, "li@example.com", "654321", "书房电脑", "verify", ""],
    ]);
  });

  it("refuses while a reply streams and calls nothing", async () => {
    const app = fakeApp();
    await expect(signIn({ app, origin: ORIGIN, streaming: () => true }, form("password"))).rejects.toThrow("请先结束当前对话生成");
    expect(app.DeviceName).not.toHaveBeenCalled();
    expect(app.SignIn).not.toHaveBeenCalled();
  });

  it("refuses a reply that started while the device name was read", async () => {
    const app = fakeApp();
    let streaming = false;
    app.DeviceName.mockImplementation(async () => {
      streaming = true;
      return "书房电脑";
    });
    await expect(signIn({ app, origin: ORIGIN, streaming: () => streaming }, form("password"))).rejects.toThrow("请先结束当前对话生成");
    expect(app.SignIn).not.toHaveBeenCalled();
  });

  it("refuses a 5-digit code before any call", async () => {
    const app = fakeApp();
    await expect(signIn({ app, origin: ORIGIN, streaming: () => false }, form("verify", { code: "12345" }))).rejects.toThrow("请输入 6 位数字验证码");
    expect(app.DeviceName).not.toHaveBeenCalled();
    expect(app.SignIn).not.toHaveBeenCalled();
  });

  it("passes the service's refusal on unchanged", async () => {
    const app = fakeApp();
    app.SignIn.mockRejectedValue(new Error("已经登录，请先退出"));
    await expect(signIn({ app, origin: ORIGIN, streaming: () => false }, form("password"))).rejects.toThrow("已经登录，请先退出");
  });
});

describe("requestCode", () => {
  it("asks for a code for a trimmed e-mail address", async () => {
    const app = fakeApp();
    await requestCode({ app, origin: ORIGIN }, "register", " li@example.com ");
    expect(app.RequestCode.mock.calls).toEqual([[ORIGIN, "li@example.com"]]);
  });

  it("does not mail the administrator name or a malformed address", async () => {
    const app = fakeApp();
    await expect(requestCode({ app, origin: ORIGIN }, "verify", ADMIN_USER_NAME)).rejects.toThrow("请输入有效的邮箱地址");
    await expect(requestCode({ app, origin: ORIGIN }, "reset", "li@")).rejects.toThrow("请输入有效的邮箱地址");
    expect(app.RequestCode).not.toHaveBeenCalled();
  });
});
