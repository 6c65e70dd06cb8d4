import type { VersionState } from "../app/useAppVersion";
import type { Snapshot } from "../runtime/types";

interface Props {
  version: VersionState;
  snapshot: Snapshot;
}

export function SettingsView({ version, snapshot }: Props) {
  return (
    <section className="view settings" aria-label="设置">
      <div className="card">
        <h2>关于 Tarvo</h2>
        <dl className="facts">
          <dt>版本</dt>
          <dd data-testid="app-version">
            {version === null ? "正在读取…" : "version" in version ? version.version : <span className="error-text">{version.error}</span>}
          </dd>
        </dl>
      </div>
      <div className="card">
        <h2>本机数据</h2>
        <dl className="facts">
          <dt>计划</dt>
          <dd data-testid="plan-count">{snapshot.plans.length} 个</dd>
          <dt>数据修订号</dt>
          <dd data-testid="data-revision">{snapshot.revision}</dd>
        </dl>
      </div>
      <div className="card muted-card">
        <span className="pill">尚未开放</span>
        <p>账号与同步、设备、快捷键、时区、主题、数据导出与清空、检查更新将在这里设置。</p>
      </div>
    </section>
  );
}
