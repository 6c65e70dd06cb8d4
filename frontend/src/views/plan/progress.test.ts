import { describe, expect, it } from "vitest";
import type { Block } from "../../runtime/types";
import { FIXED_NOTE } from "../../plan/save";
import { horizonText, planProgress } from "./progress";

function block(id: string, minutes: number, extra: Partial<Block> = {}): Block {
  const start = Date.parse("2026-03-02T01:00:00.000Z");
  return {
    id,
    title: id,
    category: "study",
    start_utc: new Date(start).toISOString(),
    end_utc: new Date(start + minutes * 60_000).toISOString(),
    pinned: false,
    origin: "engine",
    ...extra,
  };
}

describe("planProgress", () => {
  it("counts done blocks with their actual minutes and leaves out cancelled blocks and fixed appointments", () => {
    const blocks = [
      block("a", 60, { status: "completed" }),
      block("b", 45, { status: "completed", actual_duration_min: 30 }),
      block("c", 30, { status: "skipped" }),
      block("d", 30),
      block("e", 90, { status: "cancelled" }),
      block("f", 120, { notes: FIXED_NOTE }),
    ];
    expect(planProgress({ blocks })).toEqual({ doneBlocks: 2, skippedBlocks: 1, totalBlocks: 4, doneMinutes: 90, totalMinutes: 165 });
  });

  it("gives a plan without blocks nothing to show, and unreadable times no minutes", () => {
    expect(planProgress({ blocks: [] })).toEqual({ doneBlocks: 0, skippedBlocks: 0, totalBlocks: 0, doneMinutes: 0, totalMinutes: 0 });
    expect(planProgress({ blocks: [{ ...block("x", 30), end_utc: "bad" }] }).totalMinutes).toBe(0);
  });

  it("writes the horizon", () => {
    expect(horizonText({ horizon_start: "2026-03-02", horizon_days: 7 })).toBe("2026-03-02 起 7 天");
  });
});
