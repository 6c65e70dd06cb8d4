// The weekly review: how one week (Monday to Sunday) went, what kept slipping,
// rule-based suggestions, and the request that asks the agent to adjust.

import type { MovesRecord } from "../records/types";
import { CATEGORY_LABELS } from "../plan/placement";
import { addDays, instantAt } from "../plan/save";
import { hours, isDone, lengthMin, minuteOfDay, monthDay, startDay, weekStart, type CalendarItem } from "./items";

export interface DayCounts {
  day: string;
  total: number;
  due: number;
  done: number;
  skipped: number;
  missed: number;
}

export interface Rate {
  label: string;
  due: number;
  done: number;
}

export interface Struggle {
  title: string;
  due: number;
  missed: number;
  skipped: number;
}

export interface Postponed {
  title: string;
  times: number;
}

export type Tone = "info" | "warn" | "good";

export interface Suggestion {
  tone: Tone;
  text: string;
}

export interface WeekReview {
  monday: string;
  sunday: string;
  days: DayCounts[];
  totals: Omit<DayCounts, "day">;
  actual: { count: number; planned: number; actual: number };
  /** Planned minutes of done items. */
  doneMinutes: number;
  postponed: { count: number; top: Postponed[]; partial: boolean };
  periods: Rate[];
  categories: Rate[];
  struggling: Struggle[];
  suggestions: Suggestion[];
}

export const PERIOD_RANGES: ReadonlyArray<{ label: string; from: number; to: number }> = [
  { label: "上午（12 点前）", from: 0, to: 720 },
  { label: "下午（12–18 点）", from: 720, to: 1080 },
  { label: "晚上（18 点后）", from: 1080, to: 1440 },
];

const MAX_POSTPONED = 5;
const MAX_STRUGGLING = 5;

/** round(x ÷ y × 100), 0 when y is 0. */
export function pct(x: number, y: number): number {
  return y === 0 ? 0 : Math.round((x / y) * 100);
}

/** The Monday of the week n weeks before the one holding today (n ≥ 0). */
export function reviewWeek(today: string, weeksBack: number): string {
  return addDays(weekStart(today), -7 * Math.max(0, weeksBack));
}

function isDue(item: CalendarItem, now: Date): boolean {
  return isDone(item) || Date.parse(item.end_utc) <= now.getTime();
}

function rates<K>(due: readonly CalendarItem[], keyOf: (i: CalendarItem) => K): Map<K, Rate & { key: K }> {
  const map = new Map<K, Rate & { key: K }>();
  for (const item of due) {
    const key = keyOf(item);
    const rate = map.get(key) ?? { key, label: "", due: 0, done: 0 };
    rate.due += 1;
    if (isDone(item)) rate.done += 1;
    map.set(key, rate);
  }
  return map;
}

export function weekReview(
  allItems: readonly CalendarItem[],
  moves: MovesRecord,
  monday: string,
  now: Date,
  zone: string,
): WeekReview {
  const sunday = addDays(monday, 6);
  const week = allItems.filter((i) => !i.busy && i.status !== "cancelled" && startDay(i, zone) >= monday && startDay(i, zone) <= sunday);
  const due = week.filter((i) => isDue(i, now));
  const missedOf = (i: CalendarItem) => !isDone(i) && i.status !== "skipped";

  const count = (list: readonly CalendarItem[]) => {
    const d = list.filter((i) => isDue(i, now));
    return {
      total: list.length,
      due: d.length,
      done: d.filter(isDone).length,
      skipped: d.filter((i) => i.status === "skipped").length,
      missed: d.filter(missedOf).length,
    };
  };
  const days = Array.from({ length: 7 }, (_, n) => {
    const day = addDays(monday, n);
    return { day, ...count(week.filter((i) => startDay(i, zone) === day)) };
  });

  const recorded = week.filter((i) => isDone(i) && typeof i.actual_duration_min === "number");
  const actual = {
    count: recorded.length,
    planned: recorded.reduce((n, i) => n + lengthMin(i), 0),
    actual: recorded.reduce((n, i) => n + (i.actual_duration_min ?? 0), 0),
  };

  const moved = new Map<string, number>();
  let moveCount = 0;
  for (const move of moves.moves) {
    if (typeof move.from !== "string" || Number.isNaN(Date.parse(move.from))) continue;
    const day = startDay({ start_utc: move.from }, zone);
    if (day < monday || day > sunday) continue;
    moveCount += 1;
    const title = typeof move.title === "string" ? move.title : "";
    moved.set(title, (moved.get(title) ?? 0) + 1);
  }
  const top = [...moved].map(([title, times]) => ({ title, times })).sort((a, b) => b.times - a.times).slice(0, MAX_POSTPONED);
  const since = Date.parse(moves.since);
  const partial = !Number.isNaN(since) && since > Date.parse(instantAt(monday, "00:00", zone));

  const byPeriod = rates(due, (i) => PERIOD_RANGES.findIndex((p) => minuteOfDay(i.start_utc, zone) < p.to));
  const periods = PERIOD_RANGES.flatMap((p, n) => {
    const rate = byPeriod.get(n);
    return rate ? [{ label: p.label, due: rate.due, done: rate.done }] : [];
  });
  const categories = [...rates(due, (i) => i.category || "other").values()]
    .map((r) => ({ label: CATEGORY_LABELS[r.key] ?? r.key, due: r.due, done: r.done }))
    .sort((a, b) => b.due - a.due);

  const perTitle = new Map<string, Struggle>();
  for (const item of due) {
    const s = perTitle.get(item.title) ?? { title: item.title, due: 0, missed: 0, skipped: 0 };
    s.due += 1;
    if (item.status === "skipped") s.skipped += 1;
    else if (missedOf(item)) s.missed += 1;
    perTitle.set(item.title, s);
  }
  const struggling = [...perTitle.values()]
    .filter((s) => s.missed + s.skipped > 0)
    .sort((a, b) => b.missed + b.skipped - (a.missed + a.skipped))
    .slice(0, MAX_STRUGGLING);

  const totals = count(week);
  const review: WeekReview = {
    monday,
    sunday,
    days,
    totals,
    actual,
    doneMinutes: week.filter(isDone).reduce((n, i) => n + lengthMin(i), 0),
    postponed: { count: moveCount, top, partial },
    periods,
    categories,
    struggling,
    suggestions: [],
  };
  review.suggestions = suggestions(review);
  return review;
}

/** A label without its bracketed part: "晚上（18 点后）" → "晚上". */
function bareLabel(label: string): string {
  return label.replace(/（.*）$/, "");
}

export function suggestions(r: WeekReview): Suggestion[] {
  const { due, done } = r.totals;
  if (due < 3) return [{ tone: "info", text: `这一周已到时间的安排只有 ${due} 次，数据太少，先不下结论。` }];
  const out: Suggestion[] = [];

  const counted = r.periods.filter((p) => p.due >= 3);
  if (counted.length > 1) {
    const rate = (p: Rate) => p.done / p.due;
    const best = counted.reduce((a, b) => (rate(b) > rate(a) ? b : a));
    const worst = counted.reduce((a, b) => (rate(b) < rate(a) ? b : a));
    if (best !== worst && rate(best) - rate(worst) >= 0.3) {
      out.push({
        tone: "warn",
        text:
          `${worst.label}的安排完成了 ${worst.done}/${worst.due}（${pct(worst.done, worst.due)}%），` +
          `${best.label}是 ${best.done}/${best.due}（${pct(best.done, best.due)}%）。可以考虑把容易落下的挪到${bareLabel(best.label)}。`,
      });
    }
  }

  for (const s of r.struggling.filter((s) => s.missed + s.skipped >= 2 && (s.missed + s.skipped) / s.due >= 0.5).slice(0, 2)) {
    out.push({
      tone: "warn",
      text:
        `「${s.title}」这周 ${s.due} 次里没做成 ${s.missed + s.skipped} 次` +
        `${s.skipped > 0 ? `（跳过 ${s.skipped} 次）` : ""}，可能时长或时间点不合适，可以缩短或换个时段。`,
    });
  }

  const { count, planned, actual } = r.actual;
  if (count >= 3 && planned > 0) {
    const ratio = actual / planned;
    if (ratio >= 1.25) {
      out.push({ tone: "warn", text: `填了实际用时的 ${count} 次里，实际比计划多用了 ${pct(actual - planned, planned)}%，之后的单次时长可以留宽一点。` });
    } else if (ratio <= 0.75) {
      out.push({ tone: "info", text: `填了实际用时的 ${count} 次里，实际只用了计划的 ${pct(actual, planned)}%，单次时长可以适当缩短。` });
    }
  }

  const most = r.postponed.top[0];
  if (most && most.times >= 3) {
    out.push({ tone: "warn", text: `「${most.title}」这周被推迟了 ${most.times} 次，原来的时间点可能不合适。` });
  }

  if (out.length === 0) {
    if (done / due >= 0.8) {
      out.push({ tone: "good", text: `已到时间的 ${due} 次里完成了 ${done} 次（${pct(done, due)}%），节奏合适，保持就好。` });
    } else {
      const titles = r.struggling.slice(0, 3).map((s) => `「${s.title}」`).join("");
      out.push({
        tone: "info",
        text: `已到时间的 ${due} 次里完成了 ${done} 次（${pct(done, due)}%）。没做成的${titles}各只出现一两次，还看不出固定规律，再记录几天会更准。`,
      });
    }
  }
  return out;
}

/** "3月2日 – 3月8日" */
export function weekLabel(monday: string): string {
  return `${monthDay(monday)} – ${monthDay(addDays(monday, 6))}`;
}

/** Minutes as "45 分钟", or from 60 on as hours with one decimal: "1.5 小时". */
export function minutesText(minutes: number): string {
  return minutes >= 60 ? `${hours(minutes)} 小时` : `${minutes} 分钟`;
}

/** The request that asks the agent to adjust next week after this one. */
export function adjustmentRequest(r: WeekReview): string {
  const t = r.totals;
  const lines = [`回顾 ${weekLabel(r.monday)}：已到时间的 ${t.due} 次安排完成 ${t.done} 次、跳过 ${t.skipped} 次、错过 ${t.missed} 次。`];
  if (r.periods.length > 0) lines.push(`分时段完成：${r.periods.map((p) => `${p.label} ${p.done}/${p.due}`).join("，")}。`);
  if (r.struggling.length > 0) {
    lines.push(`没做成较多的：${r.struggling.slice(0, 3).map((s) => `「${s.title}」${s.missed + s.skipped}/${s.due}`).join("，")}。`);
  }
  if (r.postponed.count > 0) {
    const most = r.postponed.top[0];
    lines.push(`推迟 ${r.postponed.count} 次${most ? `，最多的是「${most.title}」${most.times} 次` : ""}。`);
  }
  if (r.actual.count > 0) lines.push(`填了实际用时的 ${r.actual.count} 次：计划 ${r.actual.planned} 分钟，实际 ${r.actual.actual} 分钟。`);
  lines.push("请据此给出下周的调整建议，先给我看改前改后，确认后再改。");
  return lines.join("\n");
}

/** Whether the week is the current one, so "next" has nowhere to go. */
export function isCurrentWeek(monday: string, today: string): boolean {
  return monday >= weekStart(today);
}

