import { DateTime } from "luxon";
import { describe, expect, it } from "vitest";
import { BridgeRecordStore } from "../records/store";
import type { PlanRecord } from "../records/types";
import type { Block, Json } from "../runtime/types";
import type { PlanOpsContext } from "../plan/apply";
import { engineToolApp } from "../testing/engineTool";
import { GROUP_SNOOZE, dropEntry, isConflict, runEntryAction, saveEntry } from "./actions";
import { calendarEntries, type CalendarEntry } from "./events";

const ZONE = "Asia/Shanghai";
const NOW = new Date("2026-03-02T00:00:00.000Z"); // 08:00 in Shanghai
const SETTINGS = { wakeAt: "07:00", sleepAt: "23:00" };
const at = (clock: string, day = "2026-03-02") => DateTime.fromISO(`${day}T${clock}`, { zone: ZONE }).toUTC().toISO()!;

function block(id: string, title: string, start: string, end: string, extra: Partial<Block> = {}): Block {
  return { id, title, category: "study", start_utc: at(start), end_utc: at(end), priority: "mid", pinned: false, origin: "manual", ...extra };
}

function plan(id: string, title: string, blocks: Block[]): PlanRecord {
  const stamp = "2026-02-01T00:00:00.000Z";
  return { id, title, horizon_start: "2026-03-02", horizon_days: 7, timezone: ZONE, status: "active", version: 1, created_at: stamp, updated_at: stamp, task_defs: [], constraints: [], blocks };
}

function setup(plans: PlanRecord[], shared: Block[] = []) {
  const seeded = engineToolApp({
    plans: Object.fromEntries(plans.map((p) => [p.id, p as unknown as Json])),
    shared: Object.fromEntries(shared.map((b) => [b.id, b as unknown as Json])),
  });
  const store = new BridgeRecordStore(seeded.app);
  const ctx: PlanOpsContext = { app: seeded.app, store, now: () => NOW, zone: ZONE, appliedPreviews: new Set() };
  const stored = async () => (await store.list<PlanRecord>("plans")).map((e) => e.value);
  const entries = async () => calendarEntries(await stored(), (await store.list<Block>("shared")).map((e) => e.value), { now: NOW.getTime() });
  return { ctx, stored, entries, store };
}

const entry = (list: CalendarEntry[], id: string) => list.find((e) => e.id === id)!;

describe("dropping an entry", () => {
  const math = plan("p-math", "数学", [block("m1", "微积分", "09:00", "10:00"), block("m2", "线代", "14:00", "15:00")]);
  const run = plan("p-run", "跑步", [block("r1", "晨跑", "11:00", "12:00", { category: "fitness" })]);

  it("refuses a block dropped onto another plan's block with the conflict sentence, and places it when overlap is allowed", async () => {
    const { ctx, stored, entries } = setup([math, run]);
    const m1 = entry(await entries(), "m1");
    const refused = await dropEntry(ctx, m1, await stored(), { start: at("11:00"), end: at("12:00") });
    expect(refused.ok).toBe(false);
    if (refused.ok) return;
    expect(refused.error.message).toBe("2026-03-02「微积分」与「晨跑」冲突，请先确认调整方式");
    expect(isConflict(refused.error)).toBe(true);
    expect((await stored()).find((p) => p.id === "p-math")!.blocks[0]!.start_utc).toBe(at("09:00"));

    const forced = await dropEntry(ctx, m1, await stored(), { start: at("11:00"), end: at("12:00"), allowOverlap: true });
    expect(forced.ok).toBe(true);
    const moved = (await stored()).find((p) => p.id === "p-math")!;
    expect([moved.blocks.find((b) => b.id === "m1")!.start_utc, moved.version]).toEqual([at("11:00"), 2]);

    await (forced.ok && forced.undo!());
    expect((await stored()).find((p) => p.id === "p-math")!.blocks.find((b) => b.id === "m1")!.start_utc).toBe(at("09:00"));
  });

  it("refuses an overlap inside the plan on the spot, before anything is stored", async () => {
    const { ctx, stored, entries } = setup([math]);
    const result = await dropEntry(ctx, entry(await entries(), "m1"), await stored(), { start: at("14:30"), end: at("15:30") });
    expect(result.ok ? null : result.error).toMatchObject({ code: "placement_invalid", message: "与「线代」时间重叠" });
    expect((await stored())[0]!.version).toBe(1);
  });

  it("resizes a single block and moves a shared event through its own edit", async () => {
    const dinner = block("s-dinner", "聚餐", "18:00", "19:00", { category: "other" });
    const { ctx, stored, entries, store } = setup([math], [dinner]);
    const resized = await dropEntry(ctx, entry(await entries(), "m2"), await stored(), { start: at("14:00"), end: at("16:00") });
    expect(resized.ok).toBe(true);
    expect((await stored())[0]!.blocks.find((b) => b.id === "m2")!.end_utc).toBe(at("16:00"));

    const moved = await dropEntry(ctx, entry(await entries(), "s-dinner"), await stored(), { start: at("19:00"), end: at("20:00") });
    expect(moved.ok).toBe(true);
    expect((await store.get<Block>("shared", "s-dinner"))!.start_utc).toBe(at("19:00"));
  });

  it("moves a parallel pair together", async () => {
    const pair = plan("p", "并行", [block("a", "听力", "09:00", "10:00", { parallel_with: ["b"] }), block("b", "慢跑", "09:00", "09:30", { category: "fitness" })]);
    const { ctx, stored, entries } = setup([pair]);
    const result = await dropEntry(ctx, entry(await entries(), "a"), await stored(), { start: at("10:00"), end: at("11:00") });
    expect(result.ok).toBe(true);
    expect((await stored())[0]!.blocks.map((b) => [b.id, b.start_utc, b.end_utc])).toEqual([
      ["a", at("10:00"), at("11:00")],
      ["b", at("10:00"), at("10:30")],
    ]);
  });
});

describe("the event panel's actions", () => {
  it("completes every block of a parallel entry, and the undo puts them back", async () => {
    const pair = plan("p", "并行", [block("a", "听力", "09:00", "10:00", { parallel_with: ["b"] }), block("b", "慢跑", "09:00", "10:00", { category: "fitness" })]);
    const { ctx, stored, entries } = setup([pair]);
    const result = await runEntryAction(ctx, entry(await entries(), "a"), { kind: "complete" }, SETTINGS);
    expect((await stored())[0]!.blocks.map((b) => b.status)).toEqual(["completed", "completed"]);
    await (result.ok && result.undo!());
    expect((await stored())[0]!.blocks.map((b) => b.status)).toEqual([undefined, undefined]);
  });

  it("snoozes a block to the next free quarter hour after the delay", async () => {
    const p = plan("p", "数学", [block("m1", "微积分", "09:00", "10:00"), block("m2", "线代", "09:30", "10:30", { parallel_with: ["m1"] })]);
    const single = plan("q", "阅读", [block("r", "读书", "09:00", "10:00", { category: "reading" })]);
    const { ctx, stored, entries } = setup([single]);
    const result = await runEntryAction(ctx, entry(await entries(), "r"), { kind: "snooze", request: { kind: "snooze", delayMin: 30 } }, SETTINGS);
    expect(result.ok).toBe(true);
    expect((await stored())[0]!.blocks[0]!.start_utc).toBe(at("09:30"));

    const group = setup([p]);
    const refused = await runEntryAction(group.ctx, entry(await group.entries(), "m1"), { kind: "snooze", request: { kind: "tomorrow" } }, SETTINGS);
    expect(refused.ok ? null : refused.error.message).toBe(GROUP_SNOOZE);
  });

  it("refuses to change busy time", async () => {
    const busy = block("busy-p-1", "忙碌", "18:00", "19:00");
    const { ctx, entries } = setup([], [busy]);
    const e = entry(await entries(), "busy-p-1");
    for (const result of [await runEntryAction(ctx, e, { kind: "remove" }, SETTINGS), await saveEntry(ctx, e, { title: "x", start: e.start, end: e.end })]) {
      expect(result.ok ? null : result.error.message).toBe("忙碌时段来自作息约束，不能单独删除");
    }
  });

  it("saves a new title and times from the panel, refusing an end before the start", async () => {
    const { ctx, stored, entries } = setup([plan("p", "数学", [block("m1", "微积分", "09:00", "10:00")])]);
    const e = entry(await entries(), "m1");
    const bad = await saveEntry(ctx, e, { title: "微积分", start: at("10:00"), end: at("09:00") });
    expect(bad.ok ? null : bad.error.message).toBe("结束时间要晚于开始时间");
    expect((await saveEntry(ctx, e, { title: "高数", start: at("15:00"), end: at("16:00") })).ok).toBe(true);
    expect((await stored())[0]!.blocks[0]).toMatchObject({ title: "高数", start_utc: at("15:00"), end_utc: at("16:00") });
  });
});
