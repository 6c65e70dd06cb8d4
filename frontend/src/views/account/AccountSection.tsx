import { useCallback, useEffect, useState } from "react";
import { errorText } from "../../app/errorText";
import { deviceRows, platformLabel, type DeviceRow } from "../../account/devices";
import { STATUS_POLL_MS, announceSyncStatus } from "../../account/sync";
import type { SyncStatus } from "../../runtime/types";
import { useAccount, useObserved, usePolling, type Account } from "./AccountProvider";

/** The account and devices part of the settings. */
export function AccountSection() {
  const account = useAccount();
  return account && <Section account={account} />;
}

type Outcome = { ok: string } | { error: string } | null;

function Section({ account }: { account: Account }) {
  usePolling(account.monitor, STATUS_POLL_MS.settings);
  const { status, readError, syncing } = useObserved(account.monitor);
  const [outcome, setOutcome] = useState<Outcome>(null);
  const [busy, setBusy] = useState(false);
  const [confirmLogout, setConfirmLogout] = useState(false);
  const connected = status?.connected ?? false;

  /** Runs one settings action; every action ends with all status displays refreshed. */
  const act = async (work: () => Promise<unknown>, ok: string) => {
    setBusy(true);
    try {
      await work();
      setOutcome({ ok });
    } catch (error) {
      setOutcome({ error: errorText(error) });
    } finally {
      setBusy(false);
      setConfirmLogout(false);
      announceSyncStatus(window);
    }
  };

  if (status === null) {
    return <p className="settings-hint">{readError ?? "正在读取同步状态…"}</p>;
  }
  const withAccount = Boolean(status.account);

  return (
    <div className="account" data-testid="account-section">
      <dl className="facts">
        <dt>账号</dt>
        <dd data-testid="account-name">{status.account ?? (connected ? "本机已连接同步（未登录账号）" : "未登录")}</dd>
        {connected && (
          <>
            <dt>上次同步</dt>
            <dd className="num" data-testid="last-sync">
              {status.lastSync ? new Date(status.lastSync).toLocaleString("zh-CN", { hour12: false }) : "尚未同步"}
            </dd>
          </>
        )}
      </dl>
      {status.issue && (
        <p className="error-text" role="alert" data-testid="sync-issue">
          同步出错：{status.issue}
        </p>
      )}
      {!connected && <p className="settings-hint">登录后，计划、对话和日程会在你的各台设备间自动同步。</p>}

      <div className="settings-actions">
        {!withAccount && (
          // A device connected without account may still sign in.
          <button type="button" className={connected ? "button" : "button primary"} onClick={account.openSignIn}>
            登录
          </button>
        )}
        {connected && (
          <button type="button" className="button primary" disabled={busy || syncing} onClick={() => void act(() => account.monitor.sync(), "已同步")}>
            {syncing ? "正在同步…" : "立即同步"}
          </button>
        )}
        {connected && !confirmLogout && (
          <button type="button" className="button" disabled={busy} onClick={() => setConfirmLogout(true)}>
            {withAccount ? "退出登录" : "断开"}
          </button>
        )}
      </div>
      {confirmLogout && (
        <div className="account-confirm" role="group" aria-label={withAccount ? "确认退出登录" : "确认断开"}>
          <p>
            {withAccount
              ? "退出后，本机会先同步一次，然后移除该账号的数据；尚未同步的改动会在本机存档。"
              : "断开后本机不再同步，本机数据保留。"}
          </p>
          <div className="settings-actions">
            <button type="button" className="button" disabled={busy} onClick={() => setConfirmLogout(false)}>
              取消
            </button>
            <button type="button" className="button danger-solid" disabled={busy} onClick={() => void act(() => account.app.Logout(), withAccount ? "已退出登录" : "已断开")}>
              {withAccount ? "退出登录" : "断开"}
            </button>
          </div>
        </div>
      )}
      <p className={outcome && "error" in outcome ? "error-text" : "settings-saved"} role={outcome && "error" in outcome ? "alert" : "status"}>
        {outcome === null ? "" : "ok" in outcome ? outcome.ok : outcome.error}
      </p>
      {connected && <Devices account={account} status={status} busy={busy} act={act} />}
    </div>
  );
}

function Devices({
  account,
  status,
  busy,
  act,
}: {
  account: Account;
  status: SyncStatus;
  busy: boolean;
  act: (work: () => Promise<unknown>, ok: string) => Promise<void>;
}) {
  const [rows, setRows] = useState<DeviceRow[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [removing, setRemoving] = useState<string | null>(null);

  const load = useCallback(() => {
    account.app.Devices().then(
      (list) => {
        setRows(deviceRows(list));
        setError(null);
      },
      (e: unknown) => setError(errorText(e)),
    );
  }, [account]);
  // Read again whenever the account or the last sync changes.
  useEffect(load, [load, status.account, status.lastSync]);

  return (
    <section className="devices" aria-label="设备">
      <h3>设备</h3>
      {error !== null && (
        <p className="error-text" role="alert">
          {error}
        </p>
      )}
      {rows === null && error === null && <p className="settings-hint">正在读取设备…</p>}
      {rows !== null && rows.length === 0 && <p className="settings-hint">没有设备。</p>}
      {rows !== null && rows.length > 0 && (
        <ul className="device-list" data-testid="device-list">
          {rows.map((row) => (
            <li key={row.id} className="device-row">
              <span className="device-name">
                {row.name}
                {row.own && <span className="pill">本机</span>}
              </span>
              <span className="device-platform">{platformLabel(row.platform)}</span>
              {removing === row.id ? (
                <span className="device-actions">
                  <button type="button" className="button" disabled={busy} onClick={() => setRemoving(null)}>
                    取消
                  </button>
                  <button
                    type="button"
                    className="button danger-solid"
                    disabled={busy}
                    onClick={() =>
                      void act(async () => {
                        await account.app.RemoveDevice(row.id);
                        setRemoving(null);
                        load();
                      }, `已移除 ${row.name}`)
                    }
                  >
                    确认移除
                  </button>
                </span>
              ) : (
                <button type="button" className="button danger" disabled={busy} aria-label={`移除 ${row.name}`} onClick={() => setRemoving(row.id)}>
                  移除
                </button>
              )}
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
