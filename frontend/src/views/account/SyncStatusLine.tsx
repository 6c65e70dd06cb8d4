import { useEffect, useState } from "react";
import { STATUS_POLL_MS, statusLine } from "../../account/sync";
import { useAccount, useObserved, usePolling, type Account } from "./AccountProvider";
import { SignInReminder } from "./SignInReminder";

/** The sidebar's line about synchronisation, which opens the account settings, with the sign-in reminder above it. */
export function SyncStatusLine({ onOpen }: { onOpen: () => void }) {
  const account = useAccount();
  return (
    account && (
      <div className="sync-corner">
        <SignInReminder account={account} />
        <Line account={account} onOpen={onOpen} />
      </div>
    )
  );
}

function Line({ account, onOpen }: { account: Account; onOpen: () => void }) {
  usePolling(account.monitor, STATUS_POLL_MS.sidebar);
  const { status, syncing } = useObserved(account.monitor);
  // "5 分钟前" ages between reads only through this clock.
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => setNow(Date.now()), [status]);
  if (status === null) return null;
  const line = statusLine(status, now);
  return (
    <button
      type="button"
      className={`sync-line sync-${line.tone}`}
      data-testid="sync-status"
      title={line.detail}
      aria-label={line.detail ? `${line.text}：${line.detail}` : line.text}
      onClick={onOpen}
    >
      <span className={`sync-dot${syncing ? " sync-busy" : ""}`} aria-hidden="true" />
      <span className="sync-text">
        <span>{line.text}</span>
        {line.detail && <span className="sync-detail">{line.detail}</span>}
      </span>
    </button>
  );
}
