// What the Today view shows: the next item, what is overdue, progress, the
// streak, free time before sleep, and the sentences that sum it all up.

import type { MobileSettings, PlanRecord } from "../records/types";
import { clockMinutes, isDropped, localTime } from "../plan/placement";
import { addDays } from "../plan/save";
import {
  daysBetween,
  isDone,
  lengthMin,
  minuteOfDay,
  startDay,
  weekStart,
  type CalendarItem,
} from "./items";

const MINUTE_MS = 60_000;
const OVERDUE_DAYS = 6;
const DOTS_PER_DAY = 4;

/** Items of a local day that count as the user's own work. */
export function itemsOn(items: readonly CalendarItem[], day: string, zone: string): CalendarItem[] {
  return items.filter((i) => !i.busy && !isDropped(i) && startDay(i, zone) === day);
}

export function nextItem(todayItems: readonly CalendarItem[], now: Date): CalendarItem | null {
  return todayItems.find((i) => !isDone(i) && Date.parse(i.end_utc) > now.getTime()) ?? null;
}

/** Open items whose time is over, from the last seven days, in start order. */
export function overdueItems(items: readonly CalendarItem[], today: string, now: Date, zone: string): CalendarItem[] {
  const first = addDays(today, -OVERDUE_DAYS);
  return items.filter(
    (i) => !i.busy && !isDone(i) && !isDropped(i) && Date.parse(i.end_utc) <= now.getTime() && startDay(i, zone) >= first,
  );
}

/** Days in a row, ending today (or yesterday when nothing is done yet today), with something done. */
export function streak(items: readonly CalendarItem[], today: string, zone: string): number {
  const days = new Set(items.filter((i) => !i.busy && isDone(i)).map((i) => startDay(i, zone)));
  let day = days.has(today) ? today : addDays(today, -1);
  let count = 0;
  while (days.has(day)) {
    count += 1;
    day = addDays(day, -1);
  }
  return count;
}

export interface DayMinutes {
  total: number;
  open: number;
}

export function dayMinutes(todayItems: readonly CalendarItem[], now: Date): DayMinutes {
  const sum = (list: readonly CalendarItem[]) => list.reduce((n, i) => n + lengthMin(i), 0);
  return { total: sum(todayItems), open: sum(todayItems.filter((i) => !isDone(i) && Date.parse(i.end_utc) > now.getTime())) };
}

/**
 * Minutes left between now (or waking) and sleep that nothing is planned in;
 * null when the day cannot be measured: sleep not after wake, or already past.
 */
export function freeBeforeSleep(
  items: readonly CalendarItem[],
  today: string,
  now: Date,
  zone: string,
  settings: Pick<MobileSettings, "wakeAt" | "sleepAt">,
): number | null {
  const wake = clockMinutes(settings.wakeAt);
  const sleep = clockMinutes(settings.sleepAt);
  const nowMin = minuteOfDay(now.toISOString(), zone);
  if (wake === null || sleep === null || sleep <= wake || nowMin >= sleep) return null;
  const from = Math.max(nowMin, wake);
  const busy = items
    .filter((i) => !isDone(i) && !isDropped(i) && startDay(i, zone) === today)
    .reduce((sum, i) => {
      const end = minuteOfDay(i.end_utc, zone) || 1440;
      return sum + Math.max(0, Math.min(sleep, end) - Math.max(from, minuteOfDay(i.start_utc, zone)));
    }, 0);
  return Math.max(0, sleep - from - busy);
}

export function greeting(now: Date, zone: string, nickname?: string): string {
  const hour = localTime(now.toISOString(), zone).hour;
  const word = hour < 5 ? "夜深了" : hour < 11 ? "早上好" : hour < 13 ? "中午好" : hour < 18 ? "下午好" : "晚上好";
  return nickname ? `${word}，${nickname}` : word;
}

/** "进行中", "25 分钟后", "2 小时 5 分后", "3 天后". */
export function relativeStart(start: string, now: Date): string {
  const m = Math.round((Date.parse(start) - now.getTime()) / MINUTE_MS);
  if (m <= 0) return "进行中";
  if (m < 60) return `${m} 分钟后`;
  const h = Math.floor(m / 60);
  if (h < 24) return `${h} 小时${m % 60 !== 0 ? ` ${m % 60} 分` : ""}后`;
  return `${Math.floor(h / 24)} 天后`;
}

/** The line above the next item's title. */
export function nextLabel(item: CalendarItem, now: Date): string {
  if (Date.parse(item.start_utc) <= now.getTime()) {
    return `正在进行 · 还剩 ${Math.max(1, Math.round((Date.parse(item.end_utc) - now.getTime()) / MINUTE_MS))} 分钟`;
  }
  return `接下来 · ${relativeStart(item.start_utc, now)}`;
}

export interface StatusFacts {
  planCount: number;
  itemCount: number;
  todayItems: readonly CalendarItem[];
  tomorrowCount: number;
  overdueCount: number;
  next: CalendarItem | null;
  streak: number;
}

export function statusSentence(f: StatusFacts, now: Date): string {
  const done = f.todayItems.filter(isDone).length;
  if (f.planCount === 0 && f.itemCount === 0) return "说一个想坚持的事，我来帮你排进日历，到点提醒你。";
  if (f.todayItems.length > 0 && done === f.todayItems.length) {
    return `今天的 ${done} 件事全部完成，${f.streak > 1 ? `已经连续 ${f.streak} 天了` : "好好休息"}。`;
  }
  if (f.overdueCount > 0) return `有 ${f.overdueCount} 件过了时间还没做，下面可以一键重排。`;
  if (f.next) return `下一件是「${f.next.title}」，${relativeStart(f.next.start_utc, now)}。`;
  if (f.todayItems.length > 0) return "今天剩下的时间都是你的。";
  return `今天没有安排${f.tomorrowCount > 0 ? `，明天有 ${f.tomorrowCount} 件` : ""}。`;
}

export interface WeekDay {
  day: string;
  isToday: boolean;
  count: number;
  done: number;
  /** Up to four dots, true for a done item. */
  dots: boolean[];
}

export function weekStrip(items: readonly CalendarItem[], today: string, zone: string): WeekDay[] {
  const monday = weekStart(today);
  return Array.from({ length: 7 }, (_, n) => {
    const day = addDays(monday, n);
    const list = itemsOn(items, day, zone);
    return { day, isToday: day === today, count: list.length, done: list.filter(isDone).length, dots: list.slice(0, DOTS_PER_DAY).map(isDone) };
  });
}

/** "3/15" */
function slashDate(day: string): string {
  return `${Number(day.slice(5, 7))}/${Number(day.slice(8, 10))}`;
}

export interface PlanCard {
  id: string;
  title: string;
  taskCount: number;
  /** "还有 n 天（到 M/D）", "今天结束" or "已于 M/D 结束". */
  remaining: string;
  done: number;
  total: number;
}

export function planCards(plans: readonly PlanRecord[], today: string): PlanCard[] {
  return plans.map((plan) => {
    const last = addDays(plan.horizon_start, Math.max(1, plan.horizon_days) - 1);
    const left = daysBetween(today, last);
    const remaining = left > 0 ? `还有 ${left} 天（到 ${slashDate(last)}）` : left === 0 ? "今天结束" : `已于 ${slashDate(last)} 结束`;
    const live = plan.blocks.filter((b) => !isDropped(b));
    return { id: plan.id, title: plan.title, taskCount: plan.task_defs.length, remaining, done: live.filter(isDone).length, total: live.length };
  });
}

export interface TodaySummary {
  today: string;
  greeting: string;
  status: string;
  todayItems: CalendarItem[];
  /** Today's open items, after the next one is taken out. */
  open: CalendarItem[];
  done: CalendarItem[];
  tomorrowItems: CalendarItem[];
  next: CalendarItem | null;
  overdue: CalendarItem[];
  streak: number;
  minutes: DayMinutes;
  freeMinutes: number | null;
  week: WeekDay[];
  plans: PlanCard[];
}

export interface TodayInput {
  items: readonly CalendarItem[];
  plans: readonly PlanRecord[];
  settings: Pick<MobileSettings, "wakeAt" | "sleepAt">;
  nickname?: string;
  now: Date;
  zone: string;
  today: string;
}

export function todaySummary({ items, plans, settings, nickname, now, zone, today }: TodayInput): TodaySummary {
  const todayItems = itemsOn(items, today, zone);
  const tomorrowItems = itemsOn(items, addDays(today, 1), zone);
  const next = nextItem(todayItems, now);
  const overdue = overdueItems(items, today, now, zone);
  const days = streak(items, today, zone);
  const overdueIds = new Set(overdue.map((i) => i.id));
  return {
    today,
    greeting: greeting(now, zone, nickname),
    status: statusSentence(
      {
        planCount: plans.length,
        itemCount: items.length,
        todayItems,
        tomorrowCount: tomorrowItems.length,
        overdueCount: overdue.length,
        next,
        streak: days,
      },
      now,
    ),
    todayItems,
    open: todayItems.filter((i) => !isDone(i) && i !== next && !overdueIds.has(i.id)),
    done: todayItems.filter(isDone),
    tomorrowItems,
    next,
    overdue,
    streak: days,
    minutes: dayMinutes(todayItems, now),
    freeMinutes: freeBeforeSleep(items, today, now, zone, settings),
    week: weekStrip(items, today, zone),
    plans: planCards(plans, today),
  };
}

