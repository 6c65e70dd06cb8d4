// Small calendars for the daily views' tests, laid out in Shanghai time.

import { DateTime } from "luxon";
import type { PlanRecord } from "../records/types";
import type { Block } from "../runtime/types";
import { calendarItems, type CalendarItem } from "./items";

export const ZONE = "Asia/Shanghai";
/** Wednesday 2026-03-04, 14:00 in Shanghai. */
export const NOW = new Date("2026-03-04T06:00:00.000Z");
export const TODAY = "2026-03-04";

export const at = (day: string, clock: string) => DateTime.fromISO(`${day}T${clock}`, { zone: ZONE }).toUTC().toISO()!;

export function block(id: string, title: string, day: string, from: string, to: string, extra: Partial<Block> = {}): Block {
  return { id, title, category: "study", start_utc: at(day, from), end_utc: at(day, to), priority: "mid", pinned: false, origin: "manual", ...extra };
}

export function plan(id: string, title: string, blocks: Block[], extra: Partial<PlanRecord> = {}): PlanRecord {
  return {
    id,
    title,
    horizon_start: "2026-03-02",
    horizon_days: 14,
    timezone: ZONE,
    status: "active",
    version: 1,
    created_at: "2026-03-01T00:00:00.000Z",
    updated_at: "2026-03-01T00:00:00.000Z",
    task_defs: [],
    constraints: [],
    blocks,
    ...extra,
  };
}

/** The items of one plan holding these blocks. */
export function itemsOf(...blocks: Block[]): CalendarItem[] {
  return calendarItems([plan("p1", "学习", blocks)], []);
}
