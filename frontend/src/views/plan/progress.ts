// How far a plan has come: its blocks and minutes, done against all that still count.

import type { PlanRecord } from "../../records/types";
import type { Block } from "../../runtime/types";
import { isFixedAppointment } from "../../plan/shared";

export interface PlanProgress {
  doneBlocks: number;
  skippedBlocks: number;
  totalBlocks: number;
  doneMinutes: number;
  totalMinutes: number;
}

function minutesOf(block: Block): number {
  const length = (Date.parse(block.end_utc) - Date.parse(block.start_utc)) / 60_000;
  return Number.isFinite(length) && length > 0 ? Math.round(length) : 0;
}

/**
 * Cancelled blocks and fixed appointments are not the plan's work. A done
 * block counts the minutes actually spent when they were recorded.
 */
export function planProgress(plan: Pick<PlanRecord, "blocks">): PlanProgress {
  const counted = plan.blocks.filter((b) => b.status !== "cancelled" && !isFixedAppointment(b));
  const done = counted.filter((b) => b.status === "completed" || b.status === "partial");
  return {
    doneBlocks: done.length,
    skippedBlocks: counted.filter((b) => b.status === "skipped").length,
    totalBlocks: counted.length,
    doneMinutes: done.reduce((sum, b) => sum + (b.actual_duration_min ?? minutesOf(b)), 0),
    totalMinutes: counted.reduce((sum, b) => sum + minutesOf(b), 0),
  };
}

/** "2026-03-02 起 7 天" */
export function horizonText(plan: Pick<PlanRecord, "horizon_start" | "horizon_days">): string {
  return `${plan.horizon_start} 起 ${plan.horizon_days} 天`;
}
