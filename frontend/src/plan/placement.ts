// The page's instant check of one block against a plan, before anything is
// stored: the first hard failure wins; softer findings come back as notes.

import { DateTime } from "luxon";
import type { Block, Constraint, ConstraintPayload, Period } from "../runtime/types";
import { zoneOr } from "./save";

/** What a block is checked against: the plan's zone, rules and blocks. */
export interface PlacementContext {
  timezone: string;
  constraints: readonly Constraint[];
  blocks: readonly Block[];
}

export type PlacementResult = { ok: true; notes: string[] } | { ok: false; reason: string; notes: string[] };

export const END_BEFORE_START = "结束时间必须晚于开始时间";
/** The day a plan without active windows is planned in, in minutes. */
export const DEFAULT_DAY = { start: 420, end: 1380 } as const;

export const PERIODS: Readonly<Record<Period, { start: number; end: number }>> = {
  morning: { start: 360, end: 720 },
  afternoon: { start: 720, end: 1080 },
  evening: { start: 1080, end: 1320 },
  night: { start: 1320, end: 1440 },
};

export const CATEGORY_LABELS: Readonly<Record<string, string>> = {
  study: "学习",
  fitness: "健身",
  reading: "阅读",
  work: "工作",
  life: "生活",
  creative: "创造",
  rest: "休息",
  other: "其他",
};

const MIN_MUTEX_GAP = 15;
const PERIOD_SHARE = 0.8;
const MINUTE_MS = 60_000;

export function localTime(instant: string, zone: string): DateTime {
  return DateTime.fromISO(instant, { zone: zoneOr(zone) });
}

/** Local day YYYY-MM-DD of an instant. */
export function localDay(instant: string, zone: string): string {
  return localTime(instant, zone).toISODate() ?? instant.slice(0, 10);
}

/** Minutes of "HH:mm", or null when it is not a clock text (24:00 is 1440). */
export function clockMinutes(text: string | undefined): number | null {
  const match = /^(\d{1,2}):(\d{2})$/.exec(text ?? "");
  if (!match) return null;
  const minutes = Number(match[1]) * 60 + Number(match[2]);
  return Number(match[2]) < 60 && minutes <= 1440 ? minutes : null;
}

export function isDropped(block: Block): boolean {
  return block.status === "cancelled" || block.status === "skipped";
}

/** Linked blocks may overlap: both ids set and different, and one lists the other. */
export function exempt(a: Block, b: Block): boolean {
  if (a.id === "" || b.id === "" || a.id === b.id) return false;
  return (a.parallel_with ?? []).includes(b.id) || (b.parallel_with ?? []).includes(a.id);
}

function ms(instant: string): number {
  return Date.parse(instant);
}

/** Minutes between two blocks; 0 when they touch or overlap. */
function gapMinutes(a: Block, b: Block): number {
  const gap = Math.max(ms(b.start_utc) - ms(a.end_utc), ms(a.start_utc) - ms(b.end_utc));
  return Math.max(0, gap / MINUTE_MS);
}

function overlaps(a: Block, b: Block): boolean {
  return ms(a.start_utc) < ms(b.end_utc) && ms(b.start_utc) < ms(a.end_utc);
}

/** A block's place on its local day: start minute, end minute (past 1440 when it runs into the next day). */
interface LocalSpan {
  day: string;
  weekday: number;
  start: number;
  end: number;
}

function localSpan(block: Block, zone: string): LocalSpan {
  const start = localTime(block.start_utc, zone);
  const startMin = start.hour * 60 + start.minute;
  return {
    day: start.toISODate() ?? "",
    weekday: start.weekday % 7,
    start: startMin,
    end: startMin + (ms(block.end_utc) - ms(block.start_utc)) / MINUTE_MS,
  };
}

function enabledOfType(constraints: readonly Constraint[], type: string): ConstraintPayload[] {
  return constraints.filter((c) => c.enabled && c.payload.type === type).map((c) => c.payload);
}

function insideActiveWindow(span: LocalSpan, windows: ConstraintPayload[]): boolean {
  const appliesTo = (w: ConstraintPayload, weekday: number) => !w.weekdays || w.weekdays.length === 0 || w.weekdays.includes(weekday);
  for (const w of windows) {
    const from = clockMinutes(w.start);
    let to = clockMinutes(w.end);
    if (from === null || to === null) continue;
    // A window that ends at or before its start runs on past midnight.
    if (to <= from) to += 1440;
    if (appliesTo(w, span.weekday) && from <= span.start && span.end <= to) return true;
    // The small hours may belong to the previous day's overnight window.
    if (to > 1440 && appliesTo(w, (span.weekday + 6) % 7) && from <= span.start + 1440 && span.end + 1440 <= to) return true;
  }
  return false;
}

function busyWindowHit(span: LocalSpan, windows: ConstraintPayload[]): ConstraintPayload | null {
  for (const w of windows) {
    const applies = w.date ? w.date === span.day : w.weekday !== undefined && w.weekday === span.weekday;
    const from = clockMinutes(w.start);
    const to = clockMinutes(w.end);
    if (!applies || from === null || to === null) continue;
    if (span.start < to && from < span.end) return w;
  }
  return null;
}

function matchesSide(block: Block, kind: string, value: string | undefined): boolean {
  if (!value) return false;
  return kind === "task" ? block.task_key === value : block.category === value;
}

/** The other side of a mutex that the block is on, or null when it is on neither. */
function mutexOtherSide(block: Block, payload: ConstraintPayload): string | null {
  const subjects = payload.subjects;
  if (!subjects) return null;
  const [a, b] = subjects.values;
  if (matchesSide(block, subjects.kind, a)) return b ?? "";
  if (matchesSide(block, subjects.kind, b)) return a ?? "";
  return null;
}

function periodBounds(payload: ConstraintPayload): { start: number; end: number } | null {
  const base = payload.period ? PERIODS[payload.period] : undefined;
  const start = clockMinutes(payload.start) ?? base?.start;
  const end = clockMinutes(payload.end) ?? base?.end;
  return start === undefined || end === undefined ? null : { start, end };
}

/**
 * Checks one block against a plan. The block itself (by id) is not counted
 * among the plan's blocks, and cancelled or skipped blocks are ignored.
 */
export function checkPlacement(block: Block, context: PlacementContext): PlacementResult {
  const notes: string[] = [];
  const fail = (reason: string): PlacementResult => ({ ok: false, reason, notes });
  const start = ms(block.start_utc);
  const end = ms(block.end_utc);
  if (Number.isNaN(start) || Number.isNaN(end) || end <= start) return fail(END_BEFORE_START);

  const zone = zoneOr(context.timezone);
  const span = localSpan(block, zone);
  const { constraints } = context;
  const others = context.blocks.filter((b) => b.id !== block.id && !isDropped(b));

  const activeWindows = enabledOfType(constraints, "active_window");
  if (activeWindows.length === 0) {
    if (span.start < DEFAULT_DAY.start || span.end > DEFAULT_DAY.end) notes.push("落在默认起居时段（07:00–23:00）之外");
  } else if (!insideActiveWindow(span, activeWindows)) {
    return fail("落在每日可安排时段之外");
  }

  const busy = busyWindowHit(span, enabledOfType(constraints, "busy_window"));
  if (busy) return fail(`与忙碌窗口「${busy.label || "固定忙碌"}」冲突`);

  const overlapping = others.find((b) => overlaps(block, b) && !exempt(block, b));
  if (overlapping) return fail(`与「${overlapping.title}」时间重叠`);

  const sameDay = others.filter((b) => localDay(b.start_utc, zone) === span.day);
  const cap = enabledOfType(constraints, "daily_cap").find((p) => p.category === block.category);
  if (cap && cap.max_minutes !== undefined) {
    const used = sameDay.filter((b) => b.category === block.category).reduce((sum, b) => sum + (ms(b.end_utc) - ms(b.start_utc)) / MINUTE_MS, 0);
    if (used + (end - start) / MINUTE_MS > cap.max_minutes) {
      const label = CATEGORY_LABELS[block.category] ?? block.category;
      return fail(`超出「${label}」每日 ${cap.max_minutes} 分钟上限（已用 ${Math.round(used)} 分钟）`);
    }
  }

  const buffer = Math.max(0, ...enabledOfType(constraints, "buffer").map((p) => p.minutes ?? 0));
  for (const mutex of enabledOfType(constraints, "mutex")) {
    const other = mutexOtherSide(block, mutex);
    if (other === null || other === "") continue;
    const sameDayOnly = mutex.mode === "no_same_day";
    const clash = sameDay.find(
      (b) => matchesSide(b, mutex.subjects!.kind, other) && (sameDayOnly || gapMinutes(block, b) < Math.max(buffer, MIN_MUTEX_GAP)),
    );
    if (!clash) continue;
    const text = `与互斥任务「${clash.title}」${sameDayOnly ? "同日共存" : "同日相邻"}`;
    if (mutex.strength === "soft") notes.push(text);
    else return fail(text);
  }

  if (buffer > 0) {
    for (const b of sameDay) {
      if (!exempt(block, b) && gapMinutes(block, b) < buffer) notes.push(`与「${b.title}」间隔不足 ${buffer} 分钟缓冲`);
    }
  }

  for (const pref of enabledOfType(constraints, "preferred_period")) {
    const matches = pref.task_key ? pref.task_key === block.task_key : pref.category !== undefined && pref.category === block.category;
    const bounds = matches ? periodBounds(pref) : null;
    if (!bounds) continue;
    const covered = Math.max(0, Math.min(span.end, bounds.end) - Math.max(span.start, bounds.start));
    if (covered < PERIOD_SHARE * (span.end - span.start)) {
      notes.push("未落在偏好时段");
      break;
    }
  }
  return { ok: true, notes };
}
