// The overdue card: where each late item could go, the catch-up that finds
// slots for all of them at once, and the operations behind its buttons.

import type { MobileSettings } from "../records/types";
import type { Block } from "../runtime/types";
import type { PlanOpsContext } from "../plan/apply";
import { freeSlots, markBlock, moveToFreeSlot, slotDay } from "../plan/blocks";
import { failure, success, validationFailed, type OpResult } from "../plan/errors";
import { lengthMin, whenText, type CalendarItem } from "./items";

export const SHOWN_OVERDUE = 5;
const SHOWN_CATCH_UP = 8;

type DaySettings = Pick<MobileSettings, "wakeAt" | "sleepAt">;

export function overdueTitle(count: number): string {
  return `过了时间还没做 · ${count}`;
}

/** The line under the first five rows, or null when all are shown. */
export function overdueMore(count: number): string | null {
  return count > SHOWN_OVERDUE ? `还有 ${count - SHOWN_OVERDUE} 件，智能重排会一起处理` : null;
}

/** The shortened length in minutes, or null when the item is too short to shorten. */
export function shortenedLength(item: Pick<Block, "start_utc" | "end_utc">): number | null {
  const length = lengthMin(item);
  return length >= 30 ? Math.max(15, Math.round(length / 2 / 5) * 5) : null;
}

/** The first free start for the item from now on, given what else is on the calendar. */
export function firstFreeSlot(
  item: CalendarItem,
  others: readonly Block[],
  now: Date,
  zone: string,
  settings: DaySettings,
): number | null {
  const start = Date.parse(item.start_utc);
  const length = Date.parse(item.end_utc) - start;
  const list = others.filter((b) => b.id !== item.id);
  return freeSlots(Math.max(now.getTime(), start), length, item.planZone ?? zone, slotDay(settings), list)[0] ?? null;
}

export interface CatchUpStep {
  item: CalendarItem;
  /** The new start and end, or null when no slot was found. */
  to: { start_utc: string; end_utc: string } | null;
}

/** Slots for every overdue item in order; each found slot is taken for the items after it. */
export function planCatchUp(
  overdue: readonly CalendarItem[],
  calendar: readonly Block[],
  now: Date,
  zone: string,
  settings: DaySettings,
): CatchUpStep[] {
  const taken: Block[] = [...calendar];
  return overdue.map((item) => {
    const start = firstFreeSlot(item, taken, now, zone, settings);
    if (start === null) return { item, to: null };
    const to = {
      start_utc: new Date(start).toISOString(),
      end_utc: new Date(start + (Date.parse(item.end_utc) - Date.parse(item.start_utc))).toISOString(),
    };
    taken.push({ ...item, ...to, id: `${item.id}#catch-up` });
    return { item, to };
  });
}

export interface Confirmation {
  title: string;
  lines: string[];
  confirm: string;
  cancel: string;
}

export function skipAllConfirmation(count: number): Confirmation {
  return { title: `把 ${count} 件逾期的安排都标为跳过？`, lines: ["跳过会记进回顾（和删除不同），可以撤销。"], confirm: "全部跳过", cancel: "先不动" };
}

export function catchUpConfirmation(steps: readonly CatchUpStep[], zone: string, today: string): Confirmation {
  const placed = steps.filter((s) => s.to !== null).length;
  const lines = steps
    .slice(0, SHOWN_CATCH_UP)
    .map((s) => `「${s.item.title}」${whenText(s.item.start_utc, zone, today)} → ${s.to ? whenText(s.to.start_utc, zone, today) : "找不到空档"}`);
  if (steps.length > SHOWN_CATCH_UP) lines.push(`……还有 ${steps.length - SHOWN_CATCH_UP} 件`);
  lines.push("按顺序放进从现在起最早的空档，睡觉时间以后和已有安排都不占用；重排后可以撤销。");
  return { title: `把 ${steps.length} 件逾期的安排重新排进空档？`, lines, confirm: `重排 ${placed} 件`, cancel: "先不动" };
}

/** Runs the undo actions of several steps, last first. */
function undoAll(undos: ReadonlyArray<() => Promise<OpResult<unknown>>>): () => Promise<OpResult<unknown>> {
  return async () => {
    for (const undo of [...undos].reverse()) {
      const result = await undo();
      if (!result.ok) return result;
    }
    return success(null);
  };
}

export interface CatchUpReport {
  moved: number;
  /** The earliest new start, when something moved. */
  earliest: string | null;
  /** Titles with the reason they could not be moved. */
  failures: string[];
}

/** "已重排 3 件，最早 今天 19:00。" and the failures, or "没有重排成功". */
export function catchUpMessage(report: CatchUpReport, zone: string, today: string): string {
  const head = report.moved > 0 ? `已重排 ${report.moved} 件，最早 ${whenText(report.earliest!, zone, today)}` : "没有重排成功";
  return [head, ...report.failures].join("；");
}

/** Skips every item; one undo puts them all back. */
export async function skipAll(ctx: PlanOpsContext, items: readonly CalendarItem[]): Promise<OpResult<number>> {
  const undos: Array<() => Promise<OpResult<unknown>>> = [];
  for (const item of items) {
    const result = await markBlock(ctx, item.id, { status: "skipped" });
    if (!result.ok) {
      await undoAll(undos)();
      return result;
    }
    if (result.undo) undos.push(result.undo);
  }
  return success(items.length, [], undoAll(undos));
}

/**
 * Moves the items that found a slot, in order, each to its first free slot
 * from now on; the others are reported. Fails only when nothing moved.
 */
export async function catchUp(
  ctx: PlanOpsContext,
  steps: readonly CatchUpStep[],
  settings: DaySettings,
): Promise<OpResult<CatchUpReport>> {
  const undos: Array<() => Promise<OpResult<unknown>>> = [];
  const report: CatchUpReport = { moved: 0, earliest: null, failures: [] };
  for (const { item, to } of steps) {
    if (to === null) continue;
    const result = await moveToFreeSlot(ctx, item.id, { kind: "snooze", delayMin: 0 }, settings);
    if (!result.ok) {
      report.failures.push(`「${item.title}」${result.error.message}`);
      continue;
    }
    report.moved += 1;
    const moved = (result.value.plan?.blocks ?? []).find((b) => b.id === item.id)?.start_utc ?? to.start_utc;
    if (report.earliest === null || moved < report.earliest) report.earliest = moved;
    if (result.undo) undos.push(result.undo);
  }
  if (report.moved === 0) return failure(validationFailed(["没有重排成功", ...report.failures].join("；")));
  return success(report, [], undoAll(undos));
}

export const SNOOZE_MIN = 30;
