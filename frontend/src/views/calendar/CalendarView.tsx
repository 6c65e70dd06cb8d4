// Day, week and month views of every plan and the shared calendar, in the
// display zone, with direct editing: drag to move or resize, click for the
// event panel, select empty time for a new event, Ctrl+Z to undo.

import type { DateSelectArg, DatesSetArg, EventClickArg, EventContentArg, EventDropArg, EventInput, EventMountArg } from "@fullcalendar/core";
import zhLocale from "@fullcalendar/core/locales/zh-cn";
import dayGridPlugin from "@fullcalendar/daygrid";
import interactionPlugin, { type EventResizeDoneArg } from "@fullcalendar/interaction";
import luxonPlugin from "@fullcalendar/luxon3";
import FullCalendar from "@fullcalendar/react";
import timeGridPlugin from "@fullcalendar/timegrid";
import type { Operations } from "../../app/operations";
import { DateTime } from "luxon";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { createEvent, dropEntry, isConflict, runEntryAction, saveEntry, type Drop, type EntryAction } from "../../calendar/actions";
import { calendarEntries, entryClasses, entryLabel, nextChange, planHues, type CalendarEntry } from "../../calendar/events";
import { keyAction, ownsKeys, type CalendarMode } from "../../calendar/keys";
import { clockRange, spanText } from "../../calendar/time";
import type { PatchOutcome, PlanEngine, PlanOpsContext } from "../../plan/apply";
import type { OpResult } from "../../plan/errors";
import type { StartState } from "../../records/settings";
import type { RecordStore } from "../../records/types";
import "../../styles/calendar.css";
import { eventBody, selectionBody } from "./eventBody";
import { EventPanel, type PanelTarget } from "./EventPanel";
import { Toast, type ToastAction, type ToastMessage } from "./Toast";

export interface CalendarViewProps {
  app: PlanEngine;
  store: RecordStore;
  data: StartState;
  /** The display time zone. */
  zone: string;
  onOpenPlan: (planId: string) => void;
  /** Leads to the chat, where plans are made. */
  onStartChat: () => void;
  /** The page's notices and undo history. */
  operations: Operations;
}

const FC_VIEW: Record<CalendarMode, string> = { day: "timeGridDay", week: "timeGridWeek", month: "dayGridMonth" };
const MODES: ReadonlyArray<{ mode: CalendarMode; label: string; key: string }> = [
  { mode: "day", label: "日", key: "D" },
  { mode: "week", label: "周", key: "W" },
  { mode: "month", label: "月", key: "M" },
];
const REFUSED_MS = 700;
// Timers further out than this are not kept precisely by browsers.
const MAX_TIMER_MS = 6 * 60 * 60 * 1000;
// Stable identities: a changed option makes the calendar redraw everything.
const PLUGINS = [luxonPlugin, dayGridPlugin, timeGridPlugin, interactionPlugin];

const ACTION_DONE: Record<EntryAction["kind"], string> = { complete: "已完成", skip: "已跳过", remove: "已删除", snooze: "已推迟" };

/**
 * Fixes to the grid's markup for assistive technology. Its scrolling areas
 * take focus so the keyboard can scroll them; a focusable area may not sit
 * between a grid and its rows, so the outer layout table becomes layout only
 * and each inner table that holds the rows becomes a grid of its own.
 */
function tidyGrid(root: HTMLElement | null) {
  if (!root) return;
  root.querySelectorAll<HTMLElement>(".fc-scroller-liquid-absolute").forEach((el) => {
    el.tabIndex = 0;
  });
  root.querySelectorAll(".fc-scrollgrid").forEach((outer) => {
    outer.setAttribute("role", "presentation");
    outer.querySelectorAll(":scope > thead, :scope > tbody").forEach((section) => section.setAttribute("role", "presentation"));
    outer.querySelectorAll("table").forEach((table) => {
      const sections = table.querySelectorAll(":scope > thead, :scope > tbody");
      const holdsRows = table.querySelector(":scope > thead > tr[role='row'], :scope > tbody > tr[role='row']") !== null;
      table.setAttribute("role", holdsRows ? "grid" : "presentation");
      sections.forEach((section) => section.setAttribute("role", holdsRows ? "rowgroup" : "presentation"));
    });
  });
}

// Below this window height a month cell holds one entry above its "more" link;
// the calendar's own fitting shows none there.
const SHORT_WINDOW = "(max-height: 760px)";

// Some hosts have no media queries; there the calendar fits rows by itself.
const shortQuery = (): MediaQueryList | null => (typeof window.matchMedia === "function" ? window.matchMedia(SHORT_WINDOW) : null);

function useShortWindow(): boolean {
  const [short, setShort] = useState(() => shortQuery()?.matches ?? false);
  useEffect(() => {
    const query = shortQuery();
    if (!query) return;
    const onChange = () => setShort(query.matches);
    query.addEventListener("change", onChange);
    return () => query.removeEventListener("change", onChange);
  }, []);
  return short;
}

export function CalendarView({ app, store, data, zone, onOpenPlan, onStartChat, operations }: CalendarViewProps) {
  const calendar = useRef<FullCalendar>(null);
  const grid = useRef<HTMLDivElement>(null);
  const [mode, setMode] = useState<CalendarMode>("week");
  const [title, setTitle] = useState("");
  const [hidden, setHidden] = useState<ReadonlySet<string>>(new Set());
  const [panel, setPanel] = useState<PanelTarget | null>(null);
  const [toast, setToast] = useState<ToastMessage | null>(null);
  const [busy, setBusy] = useState(false);
  const [refused, setRefused] = useState<string | null>(null);
  const [now, setNow] = useState(() => Date.now());
  const short = useShortWindow();

  const ctx = useMemo<PlanOpsContext>(() => ({ app, store, now: () => new Date(), zone, appliedPreviews: new Set() }), [app, store, zone]);

  const entries = useMemo(() => calendarEntries(data.plans, data.shared, { now, hidden }), [data.plans, data.shared, now, hidden]);

  // Statuses change only when a block starts or ends; the current-time line moves by itself.
  useEffect(() => {
    const next = nextChange(entries, now);
    if (next === null) return;
    const timer = window.setTimeout(() => setNow(Date.now()), Math.min(next - Date.now() + 1000, MAX_TIMER_MS));
    return () => window.clearTimeout(timer);
  }, [entries, now]);
  const hues = useMemo(() => planHues(data.plans), [data.plans]);
  const events = useMemo<EventInput[]>(
    () =>
      entries.map((entry) => ({
        id: entry.id,
        title: entry.title,
        start: entry.start,
        end: entry.end,
        classNames: entry.id === refused ? [...entryClasses(entry), "cal-refused"] : entryClasses(entry),
        editable: entry.editable,
        durationEditable: entry.editable && entry.blockIds.length === 1,
        extendedProps: { entry },
      })),
    [entries, refused],
  );

  const closeToast = useCallback(() => setToast(null), []);
  const say = useCallback((text: string, tone: ToastMessage["tone"] = "info", actions?: ToastAction[]) => {
    setToast({ id: Date.now(), text, tone, actions });
  }, []);

  /**
   * Reports an operation's outcome. A success goes to the page's notices and
   * undo history; a refusal stays here, with "仍然安排" for a conflict.
   */
  const report = useCallback(
    (result: OpResult<unknown>, label: string, retry?: () => void) => {
      if (!result.ok) {
        const actions = retry && isConflict(result.error) ? [{ label: "仍然安排", run: retry }] : undefined;
        say(result.error.message, "error", actions);
        return false;
      }
      closeToast();
      void operations.run(async () => result, () => label);
      return true;
    },
    [say, closeToast, operations],
  );

  const run = useCallback(async <T,>(operation: () => Promise<OpResult<T>>): Promise<OpResult<T>> => {
    setBusy(true);
    try {
      return await operation();
    } finally {
      setBusy(false);
    }
  }, []);

  const springBack = useCallback((id: string) => {
    setRefused(id);
    window.setTimeout(() => setRefused((current) => (current === id ? null : current)), REFUSED_MS);
  }, []);

  const applyDrop = useCallback(
    async (entry: CalendarEntry, drop: Drop, revert?: () => void) => {
      const result: OpResult<PatchOutcome> = await run(() => dropEntry(ctx, entry, data.plans, drop));
      if (!result.ok) {
        revert?.();
        springBack(entry.id);
      }
      report(result, `已移到 ${spanText(drop.start, drop.end, zone)}「${entry.title}」`, () => void applyDrop(entry, { ...drop, allowOverlap: true }));
    },
    [ctx, data.plans, report, run, springBack, zone],
  );

  const onMoved = useCallback(
    (info: EventDropArg | EventResizeDoneArg) => {
      const entry = info.event.extendedProps.entry as CalendarEntry;
      void applyDrop(entry, { start: info.event.startStr, end: info.event.endStr }, info.revert);
    },
    [applyDrop],
  );

  const onSelect = useCallback(
    (info: DateSelectArg) => {
      info.view.calendar.unselect();
      if (info.allDay) {
        // A day picked in the month view: an hour from nine in the morning.
        const day = DateTime.fromISO(info.startStr, { zone }).set({ hour: 9, minute: 0 });
        setPanel({ kind: "new", start: day.toUTC().toISO()!, end: day.plus({ hours: 1 }).toUTC().toISO()! });
      } else {
        setPanel({ kind: "new", start: new Date(info.startStr).toISOString(), end: new Date(info.endStr).toISOString() });
      }
    },
    [zone],
  );

  const onEventClick = useCallback((info: EventClickArg) => {
    info.jsEvent.preventDefault();
    setPanel({ kind: "entry", entry: info.event.extendedProps.entry as CalendarEntry });
  }, []);

  const onSave = useCallback(
    async (title: string, start: string, end: string) => {
      if (!panel) return;
      if (panel.kind === "new") {
        const result = await run(() => createEvent(ctx, title, start, end));
        if (report(result, `已添加日程「${title.trim() || "新日程"}」`)) setPanel(null);
        return;
      }
      const entry = panel.entry;
      const result = await run(() => saveEntry(ctx, entry, { title, start, end }));
      if (report(result, `已保存「${title.trim() || entry.title}」`)) setPanel(null);
    },
    [ctx, panel, report, run],
  );

  const onAction = useCallback(
    async (action: EntryAction) => {
      if (panel?.kind !== "entry") return;
      const entry = panel.entry;
      const result = await run(() => runEntryAction(ctx, entry, action, data.settings));
      if (report(result, `${ACTION_DONE[action.kind]}「${entry.title}」`)) setPanel(null);
    },
    [ctx, data.settings, panel, report, run],
  );

  const onDatesSet = useCallback((arg: DatesSetArg) => {
    setTitle(arg.view.title);
    window.requestAnimationFrame(() => tidyGrid(grid.current));
  }, []);

  const api = () => calendar.current?.getApi();

  const switchMode = useCallback((next: CalendarMode) => {
    setMode(next);
    calendar.current?.getApi().changeView(FC_VIEW[next]);
  }, []);

  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.defaultPrevented || ownsKeys(event.target)) return;
      const action = keyAction(event, mode);
      const cal = calendar.current?.getApi();
      if (!action || !cal) return;
      event.preventDefault();
      switch (action.kind) {
        case "mode":
          switchMode(action.mode);
          break;
        case "today":
          cal.today();
          break;
        case "shift":
          cal.incrementDate({ days: action.days });
          break;
        case "shiftMonths":
          cal.incrementDate({ months: action.months });
          break;
      }
    };
    window.addEventListener("keydown", onKeyDown);
    return () => window.removeEventListener("keydown", onKeyDown);
  }, [mode, switchMode]);

  const toggle = (planId: string) =>
    setHidden((prev) => {
      const next = new Set(prev);
      if (next.has(planId)) next.delete(planId);
      else next.add(planId);
      return next;
    });

  // The label is drawn with the content, so it follows every change of time or status.
  const renderContent = useCallback(
    (arg: EventContentArg) => {
      const entry = arg.event.extendedProps.entry as CalendarEntry | undefined;
      // A stretch being selected is no entry yet: it shows the time it would take.
      if (!entry) return { domNodes: [selectionBody(arg.timeText)] };
      const label = entryLabel(entry, spanText(entry.start, entry.end, zone));
      return { domNodes: [eventBody(entry, arg.timeText, label, arg.isMirror)] };
    },
    [zone],
  );

  const onMount = useCallback((arg: EventMountArg) => {
    // The copy that follows the mouse during a drag is not the entry itself.
    const entry = arg.event.extendedProps.entry as CalendarEntry | undefined;
    if (entry && !arg.isMirror) arg.el.dataset.entryId = entry.id;
  }, []);

  return (
    <section className="calendar-view" aria-label="日历">
      <div className="cal-toolbar">
        <button type="button" className="button" onClick={() => api()?.today()} title="回到今天（T）">
          今天
        </button>
        <div className="cal-nav">
          <button type="button" className="icon-button" aria-label="上一页" title="上一页（←）" onClick={() => api()?.prev()}>
            ‹
          </button>
          <button type="button" className="icon-button" aria-label="下一页" title="下一页（→）" onClick={() => api()?.next()}>
            ›
          </button>
        </div>
        <h2 className="cal-title" aria-live="polite">
          {title}
        </h2>
        <div className="cal-modes" role="group" aria-label="视图">
          {MODES.map((m) => (
            <button key={m.mode} type="button" aria-pressed={mode === m.mode} title={`${m.label}视图（${m.key}）`} onClick={() => switchMode(m.mode)}>
              {m.label}
            </button>
          ))}
        </div>
      </div>

      {data.plans.length === 0 ? (
        <div className="cal-empty" data-testid="calendar-empty">
          <div>
            <h2>还没有计划</h2>
            <p>在对话里说说想做什么，比如"每周跑步三次"或"两周内复习完线性代数"，确认方案后会排到这里。也可以直接在日历上拖选一段时间，添加一个日程。</p>
          </div>
          <button type="button" className="button primary" onClick={onStartChat}>
            去对话
          </button>
        </div>
      ) : (
        <ul className="cal-chips" aria-label="按计划筛选">
          {data.plans.map((plan) => (
            <li key={plan.id} className={`cal-chip cal-hue-${hues.get(plan.id) ?? 1}`}>
              <button type="button" className="cal-chip-toggle" aria-pressed={!hidden.has(plan.id)} onClick={() => toggle(plan.id)}>
                <span className="cal-chip-dot" aria-hidden="true" />
                <span className="cal-chip-label">{plan.title}</span>
              </button>
              <button type="button" className="cal-chip-open" aria-label={`打开计划「${plan.title}」`} title="打开计划" onClick={() => onOpenPlan(plan.id)}>
                ›
              </button>
            </li>
          ))}
        </ul>
      )}

      <div className="cal-body">
        <div className="cal-grid" data-testid="calendar" ref={grid}>
          <FullCalendar
            ref={calendar}
            plugins={PLUGINS}
            initialView={FC_VIEW.week}
            timeZone={zone}
            locale={zhLocale}
            firstDay={1}
            headerToolbar={false}
            height="100%"
            allDaySlot={false}
            nowIndicator
            editable
            selectable
            selectMirror
            eventInteractive
            snapDuration="00:15:00"
            slotDuration="00:30:00"
            scrollTime="07:00:00"
            slotLabelFormat={clockRange}
            eventTimeFormat={clockRange}
            dayMaxEvents={short ? 1 : true}
            events={events}
            eventContent={renderContent}
            eventDidMount={onMount}
            eventClick={onEventClick}
            eventDrop={onMoved}
            eventResize={onMoved}
            select={onSelect}
            datesSet={onDatesSet}
          />
        </div>
        {panel && (
          <EventPanel
            key={panel.kind === "entry" ? panel.entry.id : `${panel.start}-${panel.end}`}
            target={panel}
            zone={zone}
            busy={busy}
            onClose={() => setPanel(null)}
            onSave={(t, s, e) => void onSave(t, s, e)}
            onAction={(a) => void onAction(a)}
            onOpenPlan={onOpenPlan}
          />
        )}
      </div>
      <Toast key={toast?.id} toast={toast} onClose={closeToast} />
    </section>
  );
}
