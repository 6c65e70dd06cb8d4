import { useAccount, useObserved, type Account } from "./AccountProvider";

/** The 关于 section's update check: its button and what the last check found. */
export function UpdateCheck() {
  const account = useAccount();
  return account && <Check account={account} />;
}

function Check({ account }: { account: Account }) {
  const { checking, info, checkError } = useObserved(account.updates);
  const note = checking ? "正在检查…" : checkError ?? (info === null ? "" : info.available ? `发现新版本 ${info.latestVersion}` : "已是最新版本");
  return (
    <div className="settings-actions update-check">
      <button type="button" className="button" disabled={checking} onClick={() => void account.updates.check()}>
        检查更新
      </button>
      <span className={checkError && !checking ? "error-text" : "settings-hint"} role="status" data-testid="update-note">
        {note}
      </span>
    </div>
  );
}
