import { useId, useState } from "react";
import { errorText } from "../app/errorText";
import { daySpanProblem, saveSettings } from "../records/settings";
import type { MobileSettings, RecordStore } from "../records/types";
import "../styles/settings.css";
import { DayTimeFields, type DaySpan } from "./SettingsView";

export interface FirstRunViewProps {
  store: RecordStore;
  /** The settings as loaded; the screen changes only the day times and the first-run flag. */
  settings: MobileSettings;
  onDone: (settings: MobileSettings) => void;
}

export function FirstRunView({ store, settings, onDone }: FirstRunViewProps) {
  const [span, setSpan] = useState<DaySpan>({ wakeAt: settings.wakeAt, sleepAt: settings.sleepAt });
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const titleId = useId();
  const ready = daySpanProblem(span.wakeAt, span.sleepAt) === null;

  return (
    <div className="first-run">
      <form
        className="first-run-card"
        aria-labelledby={titleId}
        onSubmit={async (event) => {
          event.preventDefault();
          if (!ready || busy) {
            return;
          }
          const next = { ...settings, ...span, onboarded: true };
          setBusy(true);
          setError(null);
          try {
            await saveSettings(store, next);
            onDone(next);
          } catch (failure) {
            setError(errorText(failure));
            setBusy(false);
          }
        }}
      >
        <h2 id={titleId}>欢迎使用 Tarvo</h2>
        <p className="lead">告诉我你通常几点起床、几点睡觉。排程只会把任务放在这段时间里，之后也可以在设置里修改。</p>
        <DayTimeFields value={span} disabled={busy} onChange={setSpan} />
        {error !== null && (
          <p className="error-text" role="alert">
            {error}
          </p>
        )}
        <button type="submit" className="button primary" disabled={!ready || busy}>
          开始使用
        </button>
      </form>
    </div>
  );
}
