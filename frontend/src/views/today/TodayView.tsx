// Today: what now, what next, and how the day and the week are going. The
// numbers and sentences come from the today module; this view lays them out
// and runs the block operations behind its buttons.

import { useMemo, useState } from "react";
import { todayIn } from "../../app/displayZone";
import { planHues } from "../../calendar/events";
import type { Operations } from "../../app/operations";
import type { PlanEngine, PlanOpsContext } from "../../plan/apply";
import { markBlock, moveToFreeSlot } from "../../plan/blocks";
import { weekdayOf } from "../../plan/save";
import type { OpResult } from "../../plan/errors";
import type { StartState } from "../../records/settings";
import type { RecordStore } from "../../records/types";
import { calendarItems, clockText, dateLabel, hours, whenText, WEEKDAY_NAMES, type CalendarItem } from "../../today/items";
import {
  catchUp,
  catchUpConfirmation,
  catchUpMessage,
  firstFreeSlot,
  overdueMore,
  overdueTitle,
  planCatchUp,
  shortenedLength,
  SHOWN_OVERDUE,
  skipAll,
  skipAllConfirmation,
  SNOOZE_MIN,
  type CatchUpStep,
  type Confirmation,
} from "../../today/overdue";
import { nextLabel, todaySummary, type TodaySummary } from "../../today/today";
import { EXAMPLE_GOALS } from "../chat/ChatView";
import { ConfirmDialog } from "./ConfirmDialog";
import { useNow, useProfileFacts, useZone } from "./hooks";
import "../../styles/today.css";

export interface TodayViewProps {
  data: StartState;
  store: RecordStore;
  engine: PlanEngine;
  /** Opens the chat with this text. */
  onAsk: (text: string) => void;
  onOpenPlan: (planId: string) => void;
  /** Reports each change with its undo, in the page's one undo history. */
  operations: Operations;
}

type Pending = { kind: "skip"; confirmation: Confirmation } | { kind: "catch-up"; confirmation: Confirmation; steps: CatchUpStep[] };

export function TodayView({ data, store, engine, onAsk, onOpenPlan, operations }: TodayViewProps) {
  const now = useNow();
  const zone = useZone();
  const { nickname } = useProfileFacts(store);
  const [working, setWorking] = useState(false);
  const [pending, setPending] = useState<Pending | null>(null);
  const [previews] = useState(() => new Set<string>());

  const items = useMemo(() => calendarItems(data.plans, data.shared), [data.plans, data.shared]);
  const today = todayIn(zone, now);
  const s = todaySummary({ items, plans: data.plans, settings: data.settings, nickname, now, zone, today });
  const ctx: PlanOpsContext = { app: engine, store, now: () => new Date(), zone, appliedPreviews: previews };
  const hues = useMemo(() => planHues(data.plans), [data.plans]);
  const hueOf = (item: CalendarItem) => (item.planId === null ? null : (hues.get(item.planId) ?? null));

  const run = async <T,>(operation: () => Promise<OpResult<T>>, said: (value: T) => string) => {
    setWorking(true);
    try {
      await operations.run(operation, said);
    } finally {
      setWorking(false);
    }
  };

  const movedTo = (item: CalendarItem, plan: { blocks: Array<{ id: string; start_utc: string }> } | null) => {
    const start = plan?.blocks.find((b) => b.id === item.id)?.start_utc;
    return start ? `，改到 ${whenText(start, zone, today)}` : "";
  };

  const actions = {
    complete: (item: CalendarItem) => run(() => markBlock(ctx, item.id, { status: "completed" }), () => `「${item.title}」完成了`),
    reopen: (item: CalendarItem) => run(() => markBlock(ctx, item.id, { status: "planned" }), () => `「${item.title}」改回未完成`),
    skip: (item: CalendarItem) => run(() => markBlock(ctx, item.id, { status: "skipped" }), () => `已跳过「${item.title}」`),
    snooze: (item: CalendarItem, delayMin: number) =>
      run(() => moveToFreeSlot(ctx, item.id, { kind: "snooze", delayMin }, data.settings), (v) => `已推迟「${item.title}」${movedTo(item, v.plan)}`),
    tomorrow: (item: CalendarItem) =>
      run(() => moveToFreeSlot(ctx, item.id, { kind: "tomorrow" }, data.settings), (v) => `「${item.title}」挪到明天${movedTo(item, v.plan)}`),
    shorten: (item: CalendarItem, minutes: number) =>
      run(
        () => moveToFreeSlot(ctx, item.id, { kind: "shorten", durationMin: minutes }, data.settings),
        (v) => `「${item.title}」缩短到 ${minutes} 分钟${movedTo(item, v.plan)}`,
      ),
  };

  const confirmPending = async () => {
    const current = pending;
    setPending(null);
    if (current?.kind === "skip") await run(() => skipAll(ctx, s.overdue), (n) => `已跳过 ${n} 件`);
    if (current?.kind === "catch-up") {
      await run(() => catchUp(ctx, current.steps, data.settings), (report) => catchUpMessage(report, zone, today));
    }
  };

  const askCatchUp = () => {
    const steps = planCatchUp(s.overdue, items, now, zone, data.settings);
    setPending({ kind: "catch-up", steps, confirmation: catchUpConfirmation(steps, zone, today) });
  };

  const hasToday = s.todayItems.length > 0;
  const allDone = hasToday && s.done.length === s.todayItems.length;

  return (
    <section className="view today" aria-label="今天" aria-busy={working}>
      <header className="today-head">
        <p className="today-date">{dateLabel(today)}</p>
        <h2 className="today-greeting">{s.greeting}</h2>
        <p className="today-status" data-testid="today-status">
          {s.status}
        </p>
      </header>

      <div className="today-grid">
        <div className="today-main">
          {s.next && (
            <article className="card next-card" data-testid="today-next" data-hue={hueOf(s.next) ?? undefined}>
              <p className="next-label">{nextLabel(s.next, now)}</p>
              <h3 className="next-title">{s.next.title}</h3>
              <p className="next-meta">
                <TimeRange item={s.next} zone={zone} /> · <PlanTag item={s.next} hue={hueOf(s.next)} />
              </p>
              <div className="next-actions">
                <button type="button" className="button primary" disabled={working} onClick={() => void actions.complete(s.next!)}>
                  完成了
                </button>
                <button type="button" className="button" disabled={working} onClick={() => void actions.snooze(s.next!, SNOOZE_MIN)}>
                  推迟 30 分钟
                </button>
              </div>
            </article>
          )}

          {s.overdue.length > 0 && (
            <OverdueCard
              summary={s}
              items={items}
              now={now}
              zone={zone}
              settings={data.settings}
              working={working}
              hueOf={hueOf}
              onSkipAll={() => setPending({ kind: "skip", confirmation: skipAllConfirmation(s.overdue.length) })}
              onCatchUp={askCatchUp}
              onSlot={(item) => void actions.snooze(item, 0)}
              onTomorrow={(item) => void actions.tomorrow(item)}
              onShorten={(item, minutes) => void actions.shorten(item, minutes)}
              onSkip={(item) => void actions.skip(item)}
            />
          )}

          {allDone && (
            <article className="card done-card" data-testid="today-all-done">
              <h3>今天全部完成</h3>
              <p className="muted">共 {hours(s.minutes.total)} 小时</p>
              {s.tomorrowItems.length > 0 && (
                <ul className="item-list compact" aria-label="明天">
                  {s.tomorrowItems.slice(0, 3).map((item) => (
                    <li key={item.id} className="item-row">
                      <span className="item-time">明天 {clockText(item.start_utc, zone)}</span>
                      <span className="item-title">{item.title}</span>
                    </li>
                  ))}
                </ul>
              )}
            </article>
          )}

          {hasToday && (s.open.length > 0 || s.done.length > 0) && (
            <article className="card list-card">
              {s.open.length > 0 && (
                <>
                  <h3>今天还有</h3>
                  <ul className="item-list" data-testid="today-open">
                    {s.open.map((item) => (
                      <li key={item.id} className="item-row">
                        <button
                          type="button"
                          className="check"
                          aria-label={`完成「${item.title}」`}
                          disabled={working}
                          onClick={() => void actions.complete(item)}
                        />
                        <TimeRange item={item} zone={zone} />
                        <span className="item-title">{item.title}</span>
                        <PlanTag item={item} hue={hueOf(item)} />
                      </li>
                    ))}
                  </ul>
                </>
              )}
              {s.done.length > 0 && (
                <details className="done-fold">
                  <summary>已完成 {s.done.length} 件</summary>
                  <ul className="item-list" data-testid="today-done">
                    {s.done.map((item) => (
                      <li key={item.id} className="item-row is-done">
                        <button
                          type="button"
                          className="check is-checked"
                          aria-label={`「${item.title}」改回未完成`}
                          disabled={working}
                          onClick={() => void actions.reopen(item)}
                        />
                        <TimeRange item={item} zone={zone} />
                        <span className="item-title">{item.title}</span>
                        <PlanTag item={item} hue={hueOf(item)} />
                      </li>
                    ))}
                  </ul>
                </details>
              )}
            </article>
          )}

          {!hasToday && (
            <article className="card empty-card" data-testid="today-empty">
              <h3>{data.plans.length > 0 ? "今天没有安排" : "从一个目标开始"}</h3>
              <p className="muted">说一句想做的事，Tarvo 会排进日历、检查可不可行。可以从这些开始：</p>
              <ul className="goal-list">
                {EXAMPLE_GOALS.map((goal) => (
                  <li key={goal}>
                    <button type="button" className="goal" onClick={() => onAsk(goal)}>
                      {goal}
                    </button>
                  </li>
                ))}
              </ul>
            </article>
          )}
        </div>

        <aside className="today-side" aria-label="进度">
          <ProgressCard summary={s} allDone={allDone} />
          <WeekStrip summary={s} />
          {s.plans.length > 0 && (
            <section className="card plans-card" aria-label="计划">
              <h3>计划</h3>
              <ul className="plan-list">
                {s.plans.map((p) => (
                  <li key={p.id}>
                    <button type="button" className="plan-row" onClick={() => onOpenPlan(p.id)} data-hue={hues.get(p.id)}>
                      <span className="plan-row-title">{p.title || "未命名计划"}</span>
                      <span className="plan-row-meta">
                        {p.taskCount} 个任务 · {p.remaining}
                      </span>
                      <span className="bar" aria-hidden="true">
                        <span style={{ width: `${p.total === 0 ? 0 : (p.done / p.total) * 100}%` }} />
                      </span>
                      <span className="plan-row-count num">
                        {p.done}/{p.total}
                      </span>
                    </button>
                  </li>
                ))}
              </ul>
            </section>
          )}
        </aside>
      </div>

      {pending && (
        <ConfirmDialog
          confirmation={pending.confirmation}
          confirmDisabled={pending.kind === "catch-up" && pending.steps.every((step) => step.to === null)}
          onConfirm={() => void confirmPending()}
          onCancel={() => setPending(null)}
        />
      )}
    </section>
  );
}

function TimeRange({ item, zone }: { item: CalendarItem; zone: string }) {
  return (
    <time className="item-time" dateTime={item.start_utc}>
      {clockText(item.start_utc, zone)}–{clockText(item.end_utc, zone)}
    </time>
  );
}

function PlanTag({ item, hue }: { item: CalendarItem; hue: number | null }) {
  return (
    <span className="plan-tag" data-hue={hue ?? undefined}>
      {item.planTitle || "未命名计划"}
    </span>
  );
}

interface OverdueProps {
  summary: TodaySummary;
  items: readonly CalendarItem[];
  now: Date;
  zone: string;
  settings: StartState["settings"];
  working: boolean;
  hueOf: (item: CalendarItem) => number | null;
  onSkipAll: () => void;
  onCatchUp: () => void;
  onSlot: (item: CalendarItem) => void;
  onTomorrow: (item: CalendarItem) => void;
  onShorten: (item: CalendarItem, minutes: number) => void;
  onSkip: (item: CalendarItem) => void;
}

function OverdueCard({ summary, items, now, zone, settings, working, hueOf, ...on }: OverdueProps) {
  const { overdue, today } = summary;
  const more = overdueMore(overdue.length);
  return (
    <article className="card overdue-card" data-testid="today-overdue" aria-labelledby="overdue-title">
      <header className="overdue-head">
        <h3 id="overdue-title">{overdueTitle(overdue.length)}</h3>
        <div className="overdue-actions">
          <button type="button" className="button" disabled={working} onClick={on.onSkipAll}>
            全部跳过
          </button>
          <button type="button" className="button primary" disabled={working} onClick={on.onCatchUp}>
            智能重排
          </button>
        </div>
      </header>
      <ul className="item-list">
        {overdue.slice(0, SHOWN_OVERDUE).map((item) => {
          const slot = firstFreeSlot(item, items, now, zone, settings);
          const shorter = shortenedLength(item);
          return (
            <li key={item.id} className="overdue-row">
              <div className="overdue-what">
                <span className="item-title">{item.title}</span>
                <span className="item-when">
                  {whenText(item.start_utc, zone, today)} · <PlanTag item={item} hue={hueOf(item)} />
                </span>
              </div>
              <div className="row-actions" role="group" aria-label={`处理「${item.title}」`}>
                <button
                  type="button"
                  className="chip-button"
                  disabled={working || slot === null}
                  aria-label={slot === null ? "没有空档" : `移到下一个空档：${whenText(new Date(slot).toISOString(), zone, today)}`}
                  title={slot === null ? "接下来几天都排满了" : "移到下一个空档"}
                  onClick={() => on.onSlot(item)}
                >
                  {slot === null ? "没有空档" : whenText(new Date(slot).toISOString(), zone, today)}
                </button>
                <button type="button" className="chip-button" disabled={working} onClick={() => on.onTomorrow(item)}>
                  明天同一时间
                </button>
                {shorter !== null && (
                  <button type="button" className="chip-button" disabled={working} onClick={() => on.onShorten(item, shorter)}>
                    缩短到 {shorter} 分钟
                  </button>
                )}
                <button type="button" className="chip-button" disabled={working} onClick={() => on.onSkip(item)}>
                  跳过
                </button>
              </div>
            </li>
          );
        })}
      </ul>
      {more && <p className="muted overdue-more">{more}</p>}
    </article>
  );
}

function ProgressCard({ summary, allDone }: { summary: TodaySummary; allDone: boolean }) {
  const total = summary.todayItems.length;
  const done = summary.done.length;
  const share = total === 0 ? 0 : done / total;
  const r = 34;
  const length = 2 * Math.PI * r;
  return (
    <section className="card progress-card" aria-label="今日进度" data-testid="today-progress">
      <div className="ring" role="img" aria-label={`${allDone ? "今日完成" : "今日进度"} ${done}/${total}`}>
        <svg viewBox="0 0 80 80" aria-hidden="true">
          <circle className="ring-track" cx="40" cy="40" r={r} />
          {share > 0 && <circle className="ring-fill" cx="40" cy="40" r={r} strokeDasharray={`${share * length} ${length}`} />}
        </svg>
        <span className="ring-count num">
          {done}/{total}
        </span>
      </div>
      <div className="progress-facts">
        <p className="progress-label">{allDone ? "今日完成" : "今日进度"}</p>
        <p className="streak num">连续 {summary.streak} 天</p>
        <p className="muted num">
          {total === 0 ? "今天没有安排" : `共 ${hours(summary.minutes.total)} 小时 · 待做 ${hours(summary.minutes.open)} 小时`}
        </p>
        {summary.freeMinutes !== null && <p className="muted num">睡前还有 {hours(summary.freeMinutes)} 小时空闲</p>}
      </div>
    </section>
  );
}

function WeekStrip({ summary }: { summary: TodaySummary }) {
  return (
    <section className="card week-card" aria-label="本周">
      <ol className="week-strip">
        {summary.week.map((d) => (
          <li key={d.day} className={d.isToday ? "is-today" : undefined} aria-label={`${dateLabel(d.day)}：${d.count} 件，完成 ${d.done} 件`}>
            <span className="week-name">{WEEKDAY_NAMES[weekdayOf(d.day)]!.slice(1)}</span>
            <span className="week-date num">{Number(d.day.slice(8, 10))}</span>
            <span className="week-dots" aria-hidden="true">
              {d.dots.map((filled, n) => (
                <i key={n} className={filled ? "dot filled" : "dot"} />
              ))}
            </span>
          </li>
        ))}
      </ol>
    </section>
  );
}
