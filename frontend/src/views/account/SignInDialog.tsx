import { useEffect, useId, useState, type FormEvent } from "react";
import { errorText } from "../../app/errorText";
import { SIGN_IN_METHODS, needsCode, needsPassword, requestCode, resendWait, setsPassword, signIn, signInProblem, type SignInForm } from "../../account/signIn";
import { announceSyncStatus } from "../../account/sync";
import type { SignInMethod } from "../../runtime/types";
import type { Account } from "./AccountProvider";
import { Modal } from "./Modal";

const SUBMIT: Record<SignInMethod, string> = { password: "登录", verify: "登录", register: "注册并登录", reset: "重设密码并登录" };

export function SignInDialog({ account, planCount, onClose }: { account: Account; planCount: number; onClose: () => void }) {
  const ids = { id: useId(), code: useId(), password: useId(), problem: useId() };
  const [form, setForm] = useState<SignInForm>({ method: "password", identifier: "", code: "", password: "" });
  const [sentAt, setSentAt] = useState<number | null>(null);
  const [now, setNow] = useState(() => Date.now());
  const [busy, setBusy] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const [confirming, setConfirming] = useState(false);
  const wait = resendWait(sentAt, now);

  // The countdown's clock runs from a code request until another may be made.
  useEffect(() => {
    if (sentAt === null) return;
    const id = setInterval(() => {
      const t = Date.now();
      setNow(t);
      if (resendWait(sentAt, t) === 0) clearInterval(id);
    }, 250);
    return () => clearInterval(id);
  }, [sentAt]);

  const edit = (next: Partial<SignInForm>) => {
    setForm((f) => ({ ...f, ...next }));
    setProblem(null);
    setConfirming(false);
  };

  const sendCode = async () => {
    setBusy(true);
    setProblem(null);
    try {
      await requestCode(account.signIn, form.method, form.identifier);
      setSentAt(Date.now());
      setNow(Date.now());
      setNote("验证码已发送，请查收邮件");
    } catch (error) {
      setProblem(errorText(error));
    } finally {
      setBusy(false);
    }
  };

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    const invalid = signInProblem(account.signIn.streaming, form);
    if (invalid !== null) {
      setProblem(invalid);
      return;
    }
    if (planCount > 0 && !confirming) {
      setConfirming(true);
      return;
    }
    setBusy(true);
    setProblem(null);
    try {
      await signIn(account.signIn, form);
      announceSyncStatus(window);
      onClose();
    } catch (error) {
      setProblem(errorText(error));
      setBusy(false);
    }
  };

  const codeButton = sentAt === null ? "获取验证码" : wait > 0 ? `${wait} 秒后可重新获取` : "重新获取";

  return (
    <Modal title="登录 Tarvo 账号" busy={busy} className="sign-in" testId="sign-in-dialog" onClose={onClose}>
      <form className="dialog-body sign-in-form" onSubmit={submit} noValidate>
        <div className="segmented sign-in-methods" role="radiogroup" aria-label="登录方式">
          {SIGN_IN_METHODS.map(({ method, label }) => (
            <label key={method} className="segment">
              <input type="radio" name="sign-in-method" value={method} checked={form.method === method} onChange={() => edit({ method })} />
              <span>{label}</span>
            </label>
          ))}
        </div>

        <div className="sign-in-field">
          <label className="settings-label" htmlFor={ids.id}>
            邮箱
          </label>
          <input
            id={ids.id}
            className="input"
            type="text"
            inputMode="email"
            autoComplete="username"
            data-autofocus
            value={form.identifier}
            onChange={(e) => edit({ identifier: e.target.value })}
          />
        </div>

        {needsCode(form.method) && (
          <div className="sign-in-field">
            <label className="settings-label" htmlFor={ids.code}>
              邮件验证码
            </label>
            <span className="sign-in-code">
              <input
                id={ids.code}
                className="input num"
                inputMode="numeric"
                autoComplete="one-time-code"
                maxLength={6}
                placeholder="6 位数字"
                value={form.code}
                onChange={(e) => edit({ code: e.target.value.replace(/\D/g, "") })}
              />
              <button type="button" className="button" disabled={busy || wait > 0} onClick={() => void sendCode()}>
                {codeButton}
              </button>
            </span>
          </div>
        )}

        {needsPassword(form.method) && (
          <div className="sign-in-field">
            <label className="settings-label" htmlFor={ids.password}>
              {setsPassword(form.method) ? "新密码" : "密码"}
            </label>
            <input
              id={ids.password}
              className="input"
              type="password"
              autoComplete={setsPassword(form.method) ? "new-password" : "current-password"}
              placeholder={setsPassword(form.method) ? "至少 8 位" : undefined}
              value={form.password}
              onChange={(e) => edit({ password: e.target.value })}
            />
          </div>
        )}

        <p className="settings-hint sign-in-note" role="status">
          {note ?? ""}
        </p>
        {confirming && (
          <div className="sign-in-confirm" role="alert">
            <p>登录后，这台电脑将只显示该账号的数据。</p>
            <p className="settings-hint">本机现有的计划（{planCount} 个）和对话会在本机存档，登录后不再显示。</p>
          </div>
        )}
        {problem !== null && (
          <p id={ids.problem} className="error-text" role="alert">
            {problem}
          </p>
        )}

        <div className="dialog-actions">
          <button type="button" className="button" disabled={busy} onClick={onClose}>
            取消
          </button>
          <button type="submit" className="button primary" disabled={busy}>
            {busy ? "正在登录…" : confirming ? "继续登录" : SUBMIT[form.method]}
          </button>
        </div>
      </form>
    </Modal>
  );
}
