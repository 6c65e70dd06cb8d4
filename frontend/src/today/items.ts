// One list of everything on the calendar, which the daily views read: plan
// blocks (cancelled ones left out) and the shared calendar, in start order.
// Days are local days of the display zone.

import type { PlanRecord } from "../records/types";
import type { Block } from "../runtime/types";
import { localDay, localTime } from "../plan/placement";
import { addDays, weekdayOf } from "../plan/save";
import { isFixedAppointment } from "../plan/shared";

export interface CalendarItem extends Block {
  planId: string | null;
  /** The plan's title; "忙碌" or "日程" for the shared calendar. */
  planTitle: string;
  /** The zone the item's plan is laid out in; null for the shared calendar. */
  planZone: string | null;
  /** Fixed appointments: time the user is not free, never a task. */
  busy: boolean;
}

export const FIXED_TITLE = "忙碌";
export const EVENT_TITLE = "日程";
const MINUTE_MS = 60_000;

export function calendarItems(plans: readonly PlanRecord[], shared: readonly Block[]): CalendarItem[] {
  const items: CalendarItem[] = [];
  for (const plan of plans) {
    for (const block of plan.blocks) {
      if (block.status === "cancelled") continue;
      items.push({ ...block, planId: plan.id, planTitle: plan.title, planZone: plan.timezone, busy: false });
    }
  }
  for (const block of shared) {
    const busy = isFixedAppointment(block);
    items.push({ ...block, planId: null, planTitle: busy ? FIXED_TITLE : EVENT_TITLE, planZone: null, busy });
  }
  // Stable, so equal starts keep plans before the shared calendar.
  return items.sort((a, b) => (a.start_utc < b.start_utc ? -1 : a.start_utc > b.start_utc ? 1 : 0));
}

export function isDone(block: Pick<Block, "status">): boolean {
  return block.status === "completed" || block.status === "partial";
}

/** Whole minutes between start and end. */
export function lengthMin(block: Pick<Block, "start_utc" | "end_utc">): number {
  return Math.round((Date.parse(block.end_utc) - Date.parse(block.start_utc)) / MINUTE_MS);
}

export function startDay(block: Pick<Block, "start_utc">, zone: string): string {
  return localDay(block.start_utc, zone);
}

/** Minutes from local midnight of an instant. */
export function minuteOfDay(instant: string, zone: string): number {
  const t = localTime(instant, zone);
  return t.hour * 60 + t.minute;
}

/** The Monday of the week holding the day. */
export function weekStart(day: string): string {
  const weekday = weekdayOf(day);
  return addDays(day, -(weekday === 0 ? 6 : weekday - 1));
}

/** Whole days from one local day to another. */
export function daysBetween(from: string, to: string): number {
  return Math.round((Date.parse(`${to}T12:00:00Z`) - Date.parse(`${from}T12:00:00Z`)) / 86_400_000);
}

export const WEEKDAY_NAMES = ["周日", "周一", "周二", "周三", "周四", "周五", "周六"] as const;

export function monthDay(day: string): string {
  return `${Number(day.slice(5, 7))}月${Number(day.slice(8, 10))}日`;
}

/** "3月2日 周一" */
export function dateLabel(day: string): string {
  return `${monthDay(day)} ${WEEKDAY_NAMES[weekdayOf(day)]}`;
}

/** "今天", "明天", "昨天", or the date with its weekday. */
export function dayWord(day: string, today: string): string {
  const offset = daysBetween(today, day);
  if (offset === 0) return "今天";
  if (offset === 1) return "明天";
  if (offset === -1) return "昨天";
  return dateLabel(day);
}

export function clockText(instant: string, zone: string): string {
  return localTime(instant, zone).toFormat("HH:mm");
}

/** The day word and clock time of an instant: "明天 08:00". */
export function whenText(instant: string, zone: string, today: string): string {
  return `${dayWord(localDay(instant, zone), today)} ${clockText(instant, zone)}`;
}

/** Hours with one decimal, from minutes. */
export function hours(minutes: number): number {
  return Math.round(minutes / 6) / 10;
}

