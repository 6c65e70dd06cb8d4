import { useEffect, useState } from "react";
import { STATUS_POLL_MS, statusLine } from "../../account/sync";
import { useAccount, useObserved, usePolling, type Account } from "./AccountProvider";

/** The sidebar's line about synchronisation; opens the account settings. */
export function SyncStatusLine({ onOpen }: { onOpen: () => void }) {
  const account = useAccount();
  return account && <Line account={account} onOpen={onOpen} />;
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
