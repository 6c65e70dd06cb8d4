// The sign-in form's rules and the calls it makes. Everything here is checked
// before the application is asked, so a refused form never reaches the service.

import type { AppMethods } from "../runtime/app";
import type { SignInMethod } from "../runtime/types";

export const SIGN_IN_METHODS: readonly { method: SignInMethod; label: string }[] = [
  { method: "password", label: "密码登录" },
  { method: "verify", label: "验证码" },
  { method: "register", label: "注册" },
  { method: "reset", label: "忘记密码" },
];

/**
 * The one account that signs in by user name instead of e-mail address, and
 * only with its password: the service operator's administrator account.
 */
export const ADMIN_USER_NAME = "admin";

/** A new code may be requested this long after the last one. */
export const CODE_RESEND_MS = 60_000;

/** New passwords (registration, reset) need at least this many characters. */
export const NEW_PASSWORD_MIN = 8;

export const STREAMING_REFUSAL = "请先结束当前对话生成";

export interface SignInForm {
  method: SignInMethod;
  identifier: string;
  code: string;
  password: string;
}

export function needsCode(method: SignInMethod): boolean {
  return method !== "password";
}

export function needsPassword(method: SignInMethod): boolean {
  return method !== "verify";
}

/** Whether the method sets a new password rather than checking one. */
export function setsPassword(method: SignInMethod): boolean {
  return method === "register" || method === "reset";
}

// Something@something.tld, without spaces; the service has the last word.
const EMAIL = /^[^\s@]+@[^\s@.]+(?:\.[^\s@.]+)+$/;

export function isEmail(text: string): boolean {
  return text.length <= 254 && EMAIL.test(text);
}

/** Why the identifier cannot be used with this method, or null. */
export function identifierProblem(method: SignInMethod, identifier: string): string | null {
  const id = identifier.trim();
  if (id === "") return "请输入邮箱";
  if (isEmail(id) || (method === "password" && id === ADMIN_USER_NAME)) return null;
  return "请输入有效的邮箱地址";
}

/** Why the form cannot be sent, or null. */
export function formProblem(form: SignInForm): string | null {
  const id = identifierProblem(form.method, form.identifier);
  if (id !== null) return id;
  if (needsCode(form.method) && !/^\d{6}$/.test(form.code.trim())) return "请输入 6 位数字验证码";
  if (needsPassword(form.method)) {
    if (form.password === "") return "请输入密码";
    if (setsPassword(form.method) && [...form.password].length < NEW_PASSWORD_MIN) return `新密码至少 ${NEW_PASSWORD_MIN} 位`;
  }
  return null;
}

/** Whole seconds until another code may be requested; 0 when it may be now. */
export function resendWait(sentAt: number | null, now: number): number {
  if (sentAt === null) return 0;
  return Math.max(0, Math.ceil((sentAt + CODE_RESEND_MS - now) / 1000));
}

export interface SignInDeps {
  app: Pick<AppMethods, "RequestCode" | "SignIn" | "DeviceName">;
  origin: string;
  /** Whether a chat reply is streaming right now. */
  streaming: () => boolean;
}

/** Asks the service to mail a code; the e-mail must pass the same check as in the form. */
export async function requestCode({ app, origin }: Pick<SignInDeps, "app" | "origin">, method: SignInMethod, identifier: string): Promise<void> {
  const problem = identifierProblem(method === "password" ? "verify" : method, identifier);
  if (problem !== null) throw new Error(problem);
  await app.RequestCode(origin, identifier.trim());
}

/** Why the sign-in cannot go ahead now, or null. */
export function signInProblem(streaming: () => boolean, form: SignInForm): string | null {
  return streaming() ? STREAMING_REFUSAL : formProblem(form);
}

/** Signs this computer in; the caller has already had the user confirm what happens to local data. */
export async function signIn({ app, origin, streaming }: SignInDeps, form: SignInForm): Promise<void> {
  const problem = signInProblem(streaming, form);
  if (problem !== null) throw new Error(problem);
  const name = await app.DeviceName();
  // A reply may have started while the name was read.
  if (streaming()) throw new Error(STREAMING_REFUSAL);
  const code = needsCode(form.method) ? form.code.trim() : "";
  const password = needsPassword(form.method) ? form.password : "";
  await app.SignIn(origin, form.identifier.trim(), code, name, form.method, password);
}
