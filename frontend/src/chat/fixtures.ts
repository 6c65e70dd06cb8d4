// Small records for the chat tests.

import type { PlanRecord } from "../records/types";
import type { Block } from "../runtime/types";

export function block(id: string, start: string, end: string, extra: Partial<Block> = {}): Block {
  return { id, title: id, category: "study", start_utc: start, end_utc: end, pinned: false, origin: "engine", ...extra };
}

export function plan(id: string, updatedAt: string, blocks: Block[] = [], extra: Partial<PlanRecord> = {}): PlanRecord {
  return {
    id,
    title: `计划${id}`,
    horizon_start: "2026-03-01",
    horizon_days: 30,
    timezone: "Asia/Shanghai",
    status: "active",
    version: 1,
    created_at: "2026-02-01T00:00:00.000Z",
    updated_at: updatedAt,
    task_defs: [],
    constraints: [],
    blocks,
    ...extra,
  };
}
