import { beforeEach, describe, expect, it } from "vitest";
import type { MemoryMethods } from "../records/memoryMethods";
import { BridgeRecordStore } from "../records/store";
import type { PlanRecord } from "../records/types";
import type { Json } from "../runtime/types";
import type { PlanOpsContext } from "../plan/apply";
import { engineToolApp } from "../testing/engineTool";
import { block, itemsOf, NOW, plan, TODAY, ZONE } from "./fixtures";
import { calendarItems } from "./items";
import { catchUp, catchUpConfirmation, catchUpMessage, overdueMore, planCatchUp, shortenedLength, skipAll } from "./overdue";
import { overdueItems } from "./today";

const DAY = { wakeAt: "07:00", sleepAt: "23:00" };

describe("rows", () => {
  it.each([
    ["09:00", "09:25", null],
    ["09:00", "09:30", 15],
    ["09:00", "09:50", 25],
    ["09:00", "11:00", 60],
    ["09:00", "09:35", 20],
  ])("an item %s–%s shortens to %s minutes", (from, to, minutes) => {
    expect(shortenedLength(block("a", "读书", TODAY, from, to))).toBe(minutes);
  });

  it.each([
    [5, null],
    [7, "还有 2 件，智能重排会一起处理"],
  ])("%i overdue items sum up the rest as %s", (count, text) => expect(overdueMore(count)).toBe(text));
});

describe("planning the catch-up", () => {
  it("gives each item the first free slot, taking the slots found before it", () => {
    const items = itemsOf(
      block("a", "背单词", TODAY, "09:00", "10:00"),
      block("b", "读书", TODAY, "10:00", "11:00"),
      block("c", "写作", TODAY, "14:15", "15:00"),
    );
    const steps = planCatchUp(overdueItems(items, TODAY, NOW, ZONE), items, NOW, ZONE, DAY);
    expect(steps.map((s) => [s.item.id, s.to?.start_utc])).toEqual([
      ["a", "2026-03-04T07:00:00.000Z"],
      ["b", "2026-03-04T08:00:00.000Z"],
    ]);
    expect(catchUpConfirmation(steps, ZONE, TODAY)).toMatchObject({
      title: "把 2 件逾期的安排重新排进空档？",
      lines: ["「背单词」今天 09:00 → 今天 15:00", "「读书」今天 10:00 → 今天 16:00", expect.any(String)],
      confirm: "重排 2 件",
      cancel: "先不动",
    });
  });

  it("marks an item with no room left and lists at most eight", () => {
    const late = Array.from({ length: 9 }, (_, n) => block(`x${n}`, `任务${n}`, "2026-03-03", "09:00", "09:30"));
    const wholeDay = block("long", "通宵", TODAY, "14:00", "23:00");
    const items = itemsOf(...late, block("big", "长任务", "2026-03-03", "06:00", "23:00"), wholeDay);
    const steps = planCatchUp(overdueItems(items, TODAY, NOW, ZONE), items, NOW, ZONE, DAY);
    const text = catchUpConfirmation(steps, ZONE, TODAY);
    // Seventeen hours fit into no waking day.
    expect(text.lines.slice(0, 2)).toEqual(["「长任务」昨天 06:00 → 找不到空档", "「任务0」昨天 09:00 → 明天 07:00"]);
    expect(text.lines).toContain("……还有 2 件");
    expect(text.confirm).toBe("重排 9 件");
  });

  it.each([
    [{ moved: 2, earliest: "2026-03-04T07:00:00.000Z", failures: ["「读书」接下来几天都排满了，找不到合适的空档"] }, "已重排 2 件，最早 今天 15:00；「读书」接下来几天都排满了，找不到合适的空档"],
    [{ moved: 0, earliest: null, failures: [] }, "没有重排成功"],
  ])("reports %#", (report, text) => expect(catchUpMessage(report, ZONE, TODAY)).toBe(text));
});

describe("operations", () => {
  let memory: MemoryMethods;
  let ctx: PlanOpsContext;
  const blocks = [block("a", "背单词", TODAY, "09:00", "10:00"), block("b", "读书", TODAY, "10:00", "11:00")];

  beforeEach(() => {
    const seeded = engineToolApp({ plans: { p1: plan("p1", "学习", blocks) as unknown as Json }, shared: {} });
    memory = seeded.memory;
    ctx = { app: seeded.app, store: new BridgeRecordStore(seeded.app), now: () => NOW, zone: ZONE, appliedPreviews: new Set() };
  });

  const stored = () => memory.value("plans", "p1") as unknown as PlanRecord;
  const items = () => calendarItems([stored()], []);

  it("skips every overdue item and undoes them all", async () => {
    const result = await skipAll(ctx, overdueItems(items(), TODAY, NOW, ZONE));
    expect(result.ok).toBe(true);
    expect(stored().blocks.map((b) => b.status)).toEqual(["skipped", "skipped"]);
    if (!result.ok) return;
    expect((await result.undo!()).ok).toBe(true);
    expect(stored().blocks.map((b) => b.status)).toEqual([undefined, undefined]);
  });

  it("moves the items that found a slot, records the moves, and undoes them all", async () => {
    const steps = planCatchUp(overdueItems(items(), TODAY, NOW, ZONE), items(), NOW, ZONE, DAY);
    const result = await catchUp(ctx, steps, DAY);
    expect(result).toMatchObject({ ok: true, value: { moved: 2, earliest: "2026-03-04T06:00:00.000Z", failures: [] } });
    expect(stored().blocks.map((b) => [b.id, b.start_utc])).toEqual([
      ["a", "2026-03-04T06:00:00.000Z"],
      ["b", "2026-03-04T07:00:00.000Z"],
    ]);
    const moves = memory.value("kv", "mobile_moves") as { moves: Array<{ title: string; kind: string }> };
    expect(moves.moves.map((m) => [m.title, m.kind])).toEqual([
      ["背单词", "snooze"],
      ["读书", "snooze"],
    ]);
    if (!result.ok) return;
    expect((await result.undo!()).ok).toBe(true);
    expect(stored().blocks.map((b) => b.start_utc)).toEqual(blocks.map((b) => b.start_utc));
  });

  it("fails plainly when nothing could be moved", async () => {
    const result = await catchUp(ctx, [{ item: { ...items()[0]!, id: "gone" }, to: { start_utc: "x", end_utc: "y" } }], DAY);
    expect(result).toMatchObject({ ok: false, error: { message: "没有重排成功；「背单词」时间块不存在" } });
  });
});
