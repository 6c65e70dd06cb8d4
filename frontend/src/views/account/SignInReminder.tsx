import { useState } from "react";
import { STATUS_POLL_MS, dismissReminder, reminderDismissed } from "../../account/sync";
import { useObserved, usePolling, type Account } from "./AccountProvider";

function sessionStore(): Storage | null {
  try {
    return window.sessionStorage;
  } catch {
    return null;
  }
}

/** Asks a computer that is not signed in to sign in; once dismissed, not again until the window closes. */
export function SignInReminder({ account }: { account: Account }) {
  const [dismissed, setDismissed] = useState(() => reminderDismissed(sessionStore()));
  usePolling(dismissed ? undefined : account.monitor, STATUS_POLL_MS.reminder);
  const { status } = useObserved(account.monitor);
  if (dismissed || status === null || status.connected) return null;
  return (
    <aside className="sign-in-reminder" aria-label="登录提醒" data-testid="sign-in-reminder">
      <p>
        <strong>登录以同步</strong>
        <span>计划、对话和日程会在你的设备间自动同步。</span>
      </p>
      <div className="settings-actions">
        <button
          type="button"
          className="button"
          onClick={() => {
            dismissReminder(sessionStore());
            setDismissed(true);
          }}
        >
          稍后
        </button>
        <button type="button" className="button primary" onClick={account.openSignIn}>
          登录
        </button>
      </div>
    </aside>
  );
}
