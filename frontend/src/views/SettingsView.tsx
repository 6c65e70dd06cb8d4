import { useEffect, useId, useMemo, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { pageStorage, setDisplayZone, chosenZone, displayZone, systemZone, todayIn, zoneChoices } from "../app/displayZone";
import { errorText } from "../app/errorText";
import type { VersionState } from "../app/useAppVersion";
import { MAIN_VIEWS, SETTINGS_VIEW } from "../app/views";
import { backupFileName, backupText, collectBackup, downloadText } from "../records/export";
import { daySpanProblem, saveSettings } from "../records/settings";
import type { BridgeRecordStore, LocalDataCounts } from "../records/store";
import type { MobileSettings, RecordStore, ThemeSetting } from "../records/types";
import "../styles/settings.css";
import { AccountSection } from "./account/AccountSection";
import { UpdateCheck } from "./account/UpdateCheck";

export type SettingsStore = RecordStore & Pick<BridgeRecordStore, "countLocalData" | "clearLocalData">;

export interface SettingsViewProps {
  version: VersionState;
  /** The stored settings, with defaults for what is missing. */
  settings: MobileSettings;
  planCount: number;
  store: SettingsStore;
  /** After a settings change has been stored, e.g. to apply the theme at once. */
  onSettingsSaved?: (settings: MobileSettings) => void;
  onZoneChange?: (zone: string) => void;
  onDataCleared?: (counts: LocalDataCounts) => void;
}

type Section = "display" | "day" | "data";

const THEME_CHOICES: { value: ThemeSetting; label: string }[] = [
  { value: "system", label: "跟随系统" },
  { value: "light", label: "浅色" },
  { value: "dark", label: "深色" },
];

const SHORTCUTS: { keys: string[]; action: string }[] = [
  ...MAIN_VIEWS.map((view) => ({ keys: view.shortcut.split(" "), action: `打开「${view.label}」` })),
  { keys: ["Ctrl", "K"], action: "命令面板" },
  { keys: SETTINGS_VIEW.shortcut.split(" "), action: "打开设置" },
  { keys: ["Enter"], action: "对话中发送消息" },
  { keys: ["Shift", "Enter"], action: "对话中换行" },
  { keys: ["Esc"], action: "停止正在生成的回复" },
  { keys: ["Ctrl", "Z"], action: "撤销上一步" },
];

export function SettingsView({ version, settings: stored, planCount, store, onSettingsSaved, onZoneChange, onDataCleared }: SettingsViewProps) {
  const [settings, setSettings] = useState(stored);
  const [saved, setSaved] = useState<{ section: Section; text: string } | null>(null);
  const [failed, setFailed] = useState<{ section: Section; text: string } | null>(null);
  useEffect(() => setSettings(stored), [stored]);

  const report = (section: Section, outcome: { ok: string } | { error: unknown }) => {
    if ("ok" in outcome) {
      setFailed(null);
      setSaved({ section, text: outcome.ok });
    } else {
      setSaved(null);
      setFailed({ section, text: errorText(outcome.error) });
    }
  };

  const save = async (section: Section, next: MobileSettings) => {
    if (!store) {
      return;
    }
    const before = settings;
    setSettings(next);
    try {
      await saveSettings(store, next);
      report(section, { ok: "已保存" });
      onSettingsSaved?.(next);
    } catch (error) {
      setSettings(before);
      report(section, { error });
    }
  };

  const note = (section: Section) => (
    <>
      <span className="settings-saved" role="status">
        {saved?.section === section ? saved.text : ""}
      </span>
      {failed?.section === section && (
        <p className="error-text settings-error" role="alert">
          {failed.text}
        </p>
      )}
    </>
  );

  return (
    <section className="view settings" aria-label="设置">
      <SettingsGroup title="显示" status={note("display")}>
        <ZonePicker
          onChange={(zone) => {
            try {
              setDisplayZone(pageStorage(window), zone);
              report("display", { ok: "已保存" });
              onZoneChange?.(displayZone(pageStorage(window)));
            } catch (error) {
              report("display", { error });
            }
          }}
        />
        <fieldset className="settings-row" disabled={!store}>
          <legend className="settings-label">主题</legend>
          <div className="segmented">
            {THEME_CHOICES.map((choice) => (
              <label key={choice.value} className="segment">
                <input
                  type="radio"
                  name="theme"
                  value={choice.value}
                  checked={settings.theme === choice.value}
                  onChange={() => void save("display", { ...settings, theme: choice.value })}
                />
                <span>{choice.label}</span>
              </label>
            ))}
          </div>
        </fieldset>
      </SettingsGroup>

      <SettingsGroup title="作息" status={note("day")}>
        <p className="settings-hint">排程只会把任务放在起床和睡觉之间。</p>
        <DayTimes settings={settings} disabled={!store} onSave={(next) => void save("day", next)} />
      </SettingsGroup>

      <SettingsGroup title="快捷键">
        <dl className="shortcut-list">
          {SHORTCUTS.map(({ keys, action }) => (
            <div key={keys.join("+")} className="shortcut-row">
              <dt>
                {keys.map((key) => (
                  <kbd key={key}>{key}</kbd>
                ))}
              </dt>
              <dd>{action}</dd>
            </div>
          ))}
        </dl>
      </SettingsGroup>

      <SettingsGroup title="本机数据" status={note("data")}>
        <dl className="facts">
          <dt>计划</dt>
          <dd data-testid="plan-count">{planCount} 个</dd>
        </dl>
        <div className="settings-actions">
          <button
            type="button"
            className="button"
            disabled={!store}
            onClick={async () => {
              if (!store) return;
              try {
                const name = backupFileName(todayIn(displayZone(pageStorage(window))));
                downloadText(document, name, backupText(await collectBackup(store, new Date())));
                report("data", { ok: `已导出 ${name}` });
              } catch (error) {
                report("data", { error });
              }
            }}
          >
            导出计划备份
          </button>
          {store && (
            <ClearData
              store={store}
              onCleared={(counts) => {
                report("data", { ok: "本机数据已清空" });
                onDataCleared?.(counts);
              }}
              onFailed={(error) => report("data", { error })}
            />
          )}
        </div>
      </SettingsGroup>

      <SettingsGroup title="账号与同步">
        <AccountSection />
      </SettingsGroup>

      <SettingsGroup title="关于 Tarvo">
        <dl className="facts">
          <dt>版本</dt>
          <dd data-testid="app-version">
            {version === null ? "正在读取…" : "version" in version ? version.version : <span className="error-text">{version.error}</span>}
          </dd>
        </dl>
        <UpdateCheck />
      </SettingsGroup>
    </section>
  );
}

function SettingsGroup({ title, status, children }: { title: string; status?: ReactNode; children: ReactNode }) {
  const id = useId();
  return (
    <section className="card settings-group" aria-labelledby={id}>
      <header className="settings-group-head">
        <h2 id={id}>{title}</h2>
        {status}
      </header>
      {children}
    </section>
  );
}

// The zone lives in browser storage, so it can be chosen even without a record store.
function ZonePicker({ onChange }: { onChange: (zone: string | null) => void }) {
  const ids = { search: useId(), select: useId() };
  const [query, setQuery] = useState("");
  const [chosen, setChosen] = useState(() => chosenZone(pageStorage(window)));
  const system = useMemo(() => systemZone(), []);
  const zones = useMemo(() => zoneChoices(displayZone(pageStorage(window))), []);
  const needle = query.trim().toLowerCase();
  // The current choice stays listed, so the select never shows a zone that is not chosen.
  const shown = zones.filter((zone) => zone === chosen || zone.toLowerCase().replaceAll("_", " ").includes(needle.replaceAll("_", " ")));
  return (
    <div className="settings-row">
      <label className="settings-label" htmlFor={ids.select}>
        显示时区
      </label>
      <div className="zone-picker">
        <input
          id={ids.search}
          type="search"
          className="input"
          placeholder="搜索时区，如 Shanghai"
          aria-label="搜索时区"
          aria-controls={ids.select}
          value={query}
          onChange={(event) => setQuery(event.target.value)}
        />
        <select
          id={ids.select}
          className="input"
          value={chosen ?? ""}
          onChange={(event) => {
            const zone = event.target.value === "" ? null : event.target.value;
            setChosen(zone);
            onChange(zone);
          }}
        >
          <option value="">跟随系统（{system ?? "Asia/Shanghai"}）</option>
          {shown.map((zone) => (
            <option key={zone} value={zone}>
              {zone}
            </option>
          ))}
        </select>
      </div>
    </div>
  );
}

export type DaySpan = Pick<MobileSettings, "wakeAt" | "sleepAt">;

/** The wake and sleep times, with the reason when they do not make a day. */
export function DayTimeFields({ value, disabled = false, onChange }: { value: DaySpan; disabled?: boolean; onChange: (next: DaySpan) => void }) {
  const problem = daySpanProblem(value.wakeAt, value.sleepAt);
  const ids = { wake: useId(), sleep: useId(), problem: useId() };
  const fields = [
    ["wakeAt", ids.wake, "起床时间"],
    ["sleepAt", ids.sleep, "睡觉时间"],
  ] as const;
  return (
    <div className="day-times">
      {fields.map(([member, id, label]) => (
        <div key={member} className="settings-row">
          <label className="settings-label" htmlFor={id}>
            {label}
          </label>
          <input
            id={id}
            type="time"
            className="input time-input"
            value={value[member]}
            disabled={disabled}
            aria-invalid={problem !== null}
            aria-describedby={problem !== null ? ids.problem : undefined}
            onChange={(event) => onChange({ ...value, [member]: event.target.value })}
          />
        </div>
      ))}
      {problem !== null && (
        <p id={ids.problem} className="error-text" role="alert">
          {problem}
        </p>
      )}
    </div>
  );
}

/** Stores the day times whenever they make a day; an unusable pair stays on screen with its reason. */
function DayTimes({ settings, disabled, onSave }: { settings: MobileSettings; disabled: boolean; onSave: (next: MobileSettings) => void }) {
  const [span, setSpan] = useState<DaySpan>({ wakeAt: settings.wakeAt, sleepAt: settings.sleepAt });
  useEffect(() => setSpan({ wakeAt: settings.wakeAt, sleepAt: settings.sleepAt }), [settings.wakeAt, settings.sleepAt]);
  return (
    <DayTimeFields
      value={span}
      disabled={disabled}
      onChange={(next) => {
        setSpan(next);
        if (daySpanProblem(next.wakeAt, next.sleepAt) === null) {
          onSave({ ...settings, ...next });
        }
      }}
    />
  );
}

function ClearData({
  store,
  onCleared,
  onFailed,
}: {
  store: SettingsStore;
  onCleared: (counts: LocalDataCounts) => void;
  onFailed: (error: unknown) => void;
}) {
  const [counts, setCounts] = useState<LocalDataCounts | null>(null);
  const [busy, setBusy] = useState(false);
  const trigger = useRef<HTMLButtonElement>(null);

  const close = () => {
    setCounts(null);
    trigger.current?.focus();
  };

  return (
    <>
      <button
        ref={trigger}
        type="button"
        className="button danger"
        disabled={busy}
        onClick={async () => {
          try {
            setCounts(await store.countLocalData());
          } catch (error) {
            onFailed(error);
          }
        }}
      >
        清空本机数据…
      </button>
      {counts && (
        <ConfirmDialog
          title="清空本机数据？"
          confirm={busy ? "正在清空…" : "清空"}
          busy={busy}
          onCancel={close}
          onConfirm={async () => {
            setBusy(true);
            try {
              const cleared = await store.clearLocalData();
              close();
              onCleared(cleared);
            } catch (error) {
              close();
              onFailed(error);
            } finally {
              setBusy(false);
            }
          }}
        >
          <p>
            将删除这台设备上的 <strong className="num">{counts.plans}</strong> 个计划、
            <strong className="num">{counts.conversations}</strong> 段对话和 <strong className="num">{counts.shared}</strong>{" "}
            个共享日程，以及本机的账号登录。其他设备和已同步到云端的数据不受影响。
          </p>
          <p className="settings-hint">此操作无法撤销。需要的话，先导出计划备份。</p>
        </ConfirmDialog>
      )}
    </>
  );
}

function ConfirmDialog({
  title,
  confirm,
  busy,
  onCancel,
  onConfirm,
  children,
}: {
  title: string;
  confirm: string;
  busy: boolean;
  onCancel: () => void;
  onConfirm: () => void;
  children: ReactNode;
}) {
  const ids = { title: useId(), body: useId() };
  const dialog = useRef<HTMLDivElement>(null);
  const cancel = useRef<HTMLButtonElement>(null);
  useEffect(() => cancel.current?.focus(), []);

  // Focus stays inside the dialog while it is open.
  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.key === "Escape" && !busy) {
      event.preventDefault();
      onCancel();
      return;
    }
    if (event.key !== "Tab") {
      return;
    }
    const focusable = [...(dialog.current?.querySelectorAll<HTMLElement>("button:not(:disabled)") ?? [])];
    const first = focusable[0];
    const last = focusable[focusable.length - 1];
    if (event.shiftKey && document.activeElement === first) {
      event.preventDefault();
      last?.focus();
    } else if (!event.shiftKey && document.activeElement === last) {
      event.preventDefault();
      first?.focus();
    }
  };

  return (
    <div className="dialog-scrim">
      <div
        ref={dialog}
        className="dialog"
        role="alertdialog"
        aria-modal="true"
        aria-labelledby={ids.title}
        aria-describedby={ids.body}
        onKeyDown={onKeyDown}
      >
        <h2 id={ids.title}>{title}</h2>
        <div id={ids.body} className="dialog-body">
          {children}
        </div>
        <div className="dialog-actions">
          <button ref={cancel} type="button" className="button" onClick={onCancel} disabled={busy}>
            取消
          </button>
          <button type="button" className="button danger-solid" onClick={onConfirm} disabled={busy}>
            {confirm}
          </button>
        </div>
      </div>
    </div>
  );
}
