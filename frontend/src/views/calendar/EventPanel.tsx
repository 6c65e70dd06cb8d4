// The panel beside the calendar for one entry (edit, complete, snooze, skip,
// delete) or for a new event over a selected stretch of time.

import { useEffect, useId, useRef, useState } from "react";
import { SNOOZES, type EntryAction } from "../../calendar/actions";
import type { CalendarEntry } from "../../calendar/events";
import { fromLocalInput, spanText, toLocalInput } from "../../calendar/time";
import { BUSY_TIME_FIXED, DEFAULT_EVENT_TITLE } from "../../plan/blocks";

export type PanelTarget = { kind: "entry"; entry: CalendarEntry } | { kind: "new"; start: string; end: string };

interface Props {
  target: PanelTarget;
  zone: string;
  busy: boolean;
  onClose: () => void;
  onSave: (title: string, start: string, end: string) => void;
  onAction: (action: EntryAction) => void;
  onOpenPlan: (planId: string) => void;
}

const KIND_TEXT = { plan: "计划安排", fixed: "固定日程", busy: "忙碌时段", event: "日程" } as const;

export function EventPanel({ target, zone, busy, onClose, onSave, onAction, onOpenPlan }: Props) {
  const entry = target.kind === "entry" ? target.entry : null;
  const start0 = entry ? entry.start : target.kind === "new" ? target.start : "";
  const end0 = entry ? entry.end : target.kind === "new" ? target.end : "";
  const [title, setTitle] = useState(entry ? entry.title : "");
  const [start, setStart] = useState(toLocalInput(start0, zone));
  const [end, setEnd] = useState(toLocalInput(end0, zone));
  const [snoozeOpen, setSnoozeOpen] = useState(false);
  const ids = useId();
  const first = useRef<HTMLInputElement>(null);

  useEffect(() => {
    first.current?.focus();
  }, []);

  const readOnly = entry?.kind === "busy";
  const group = (entry?.blockIds.length ?? 1) > 1;
  const startAt = fromLocalInput(start, zone);
  const endAt = fromLocalInput(end, zone);
  const timesValid = startAt !== null && endAt !== null;

  const save = () => {
    if (!timesValid) return;
    onSave(title, startAt, endAt);
  };

  return (
    <aside
      className="cal-panel"
      role="dialog"
      aria-labelledby={`${ids}-title`}
      onKeyDown={(event) => {
        if (event.key === "Escape") {
          event.stopPropagation();
          onClose();
        }
      }}
      data-testid="event-panel"
    >
      <header className="cal-panel-head">
        <div>
          <p className="cal-panel-kind">
            {entry ? (entry.planTitle ?? KIND_TEXT[entry.kind]) : "新日程"}
          </p>
          <h2 id={`${ids}-title`} className="cal-panel-title">
            {entry ? entry.title : "新建日程"}
          </h2>
          <p className="cal-panel-time">{spanText(start0, end0, zone)}</p>
        </div>
        <button type="button" className="icon-button" aria-label="关闭" onClick={onClose}>
          ×
        </button>
      </header>

      {readOnly ? (
        <p className="cal-panel-note">{BUSY_TIME_FIXED}</p>
      ) : (
        <form
          className="cal-panel-form"
          onSubmit={(event) => {
            event.preventDefault();
            save();
          }}
        >
          <label className="field">
            <span>标题</span>
            <input
              ref={first}
              value={title}
              maxLength={60}
              placeholder={DEFAULT_EVENT_TITLE}
              disabled={group}
              onChange={(e) => setTitle(e.target.value)}
            />
          </label>
          <div className="cal-panel-times">
            <label className="field">
              <span>开始</span>
              <input type="datetime-local" value={start} disabled={group} onChange={(e) => setStart(e.target.value)} />
            </label>
            <label className="field">
              <span>结束</span>
              <input type="datetime-local" value={end} disabled={group} onChange={(e) => setEnd(e.target.value)} />
            </label>
          </div>
          {group && <p className="cal-panel-note">并行的安排请在日历上拖动来改时间。</p>}
          {!timesValid && <p className="error-text">请填写完整的时间</p>}
          {!group && (
            <button type="submit" className="button primary" disabled={busy || !timesValid}>
              {entry ? "保存" : "创建日程"}
            </button>
          )}
        </form>
      )}

      {entry && !readOnly && (
        <div className="cal-panel-actions" aria-label="操作">
          <button type="button" className="button" disabled={busy || entry.status === "done"} onClick={() => onAction({ kind: "complete" })}>
            完成
          </button>
          <div className="cal-snooze">
            <button
              type="button"
              className="button"
              aria-expanded={snoozeOpen}
              disabled={busy || group}
              onClick={() => setSnoozeOpen((open) => !open)}
            >
              推迟
            </button>
            {snoozeOpen && (
              <div className="cal-snooze-menu" role="group" aria-label="推迟到">
                {SNOOZES.map((s) => (
                  <button key={s.label} type="button" className="button small" disabled={busy} onClick={() => onAction({ kind: "snooze", request: s.request })}>
                    {s.label}
                  </button>
                ))}
              </div>
            )}
          </div>
          <button type="button" className="button" disabled={busy || entry.status === "skipped"} onClick={() => onAction({ kind: "skip" })}>
            跳过
          </button>
          <button type="button" className="button danger" disabled={busy} onClick={() => onAction({ kind: "remove" })}>
            删除
          </button>
        </div>
      )}
      {entry?.planId && (
        <button type="button" className="link-button" onClick={() => onOpenPlan(entry.planId!)}>
          查看计划「{entry.planTitle}」
        </button>
      )}
    </aside>
  );
}
